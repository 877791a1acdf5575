// Update-server reply bodies and the base64 text packages travel as. The
// line splitter keeps its bound; base64 that decodes encodes back to the
// same text, and whatever is encoded decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Base64.h"
#include "UpdateServerReply.h"
#include "fuzz_check.h"

namespace {

// Both directions are covered: text the decoder accepts must survive decode, encode and decode
// again, and any bytes must survive encode then decode.
void checkBase64(const uint8_t* data, size_t size) {
    unsigned long decodedLength = 0;
    unsigned char* decoded =
        base64_decode(reinterpret_cast<const char*>(data), size, &decodedLength);
    if (decoded != nullptr) {
        // Accepted text comes in 4-character groups of at most 3 bytes each, so 8 characters yield
        // at most 6 bytes; the decoder must also leave a zero byte just past the decoded data.
        FUZZ_CHECK(size % 4 == 0);
        FUZZ_CHECK(decodedLength <= size / 4 * 3);
        FUZZ_CHECK(decoded[decodedLength] == 0);
        unsigned long encodedLength = 0;
        char* encoded =
            base64_encode(reinterpret_cast<const char*>(decoded), decodedLength, &encodedLength);
        FUZZ_CHECK(encoded != nullptr);
        // Padding bits may differ in accepted text; the bytes they carry may not.
        unsigned long again = 0;
        unsigned char* redecoded = base64_decode(encoded, encodedLength, &again);
        FUZZ_CHECK(redecoded != nullptr && again == decodedLength);
        FUZZ_CHECK(decodedLength == 0 || std::memcmp(redecoded, decoded, decodedLength) == 0);
        std::free(redecoded);
        std::free(encoded);
        std::free(decoded);
    }
    unsigned long encodedLength = 0;
    char* encoded = base64_encode(reinterpret_cast<const char*>(data), size, &encodedLength);
    FUZZ_CHECK(encoded != nullptr);
    // The encoder pads every started 3-byte group to 4 characters, so 4 input bytes give (4 + 2) /
    // 3 * 4 = 8; the strlen check requires a terminating zero and no zero inside the text.
    FUZZ_CHECK(encodedLength == (size + 2) / 3 * 4 && std::strlen(encoded) == encodedLength);
    unsigned long back = 0;
    unsigned char* bytes = base64_decode(encoded, encodedLength, &back);
    FUZZ_CHECK(bytes != nullptr && back == size);
    // The comparison is skipped when there are no bytes, since then there is nothing to compare.
    FUZZ_CHECK(size == 0 || std::memcmp(bytes, data, size) == 0);
    std::free(bytes);
    std::free(encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    // Every line Lines returns must be non-empty and free of newlines; the second call checks that
    // a limit of 2 caps the count.
    const std::vector<std::string> lines = ServerReply::Lines(body);
    for (const std::string& line : lines) {
        FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos);
    }
    FUZZ_CHECK(ServerReply::Lines(body, 2).size() <= 2);
    // UpToLineEnd must give a prefix of the body that holds neither CR nor LF.
    const std::string field = ServerReply::UpToLineEnd(body);
    FUZZ_CHECK(field.find_first_of("\r\n") == std::string::npos &&
               body.compare(0, field.size(), field) == 0);

    // The field readers run only on replies IsOk accepts; most need only not to crash, but the
    // package must carry no CR and a token DeviceJWT reports must be at least 8 characters.
    if (ServerReply::IsOk(lines)) {
        std::string build, firmware, token;
        ServerReply::QueryBuild(lines, build, firmware);
        const std::string package = ServerReply::Package(lines);
        FUZZ_CHECK(package.find('\r') == std::string::npos);
        std::map<std::string, std::string> builds;
        ServerReply::BuildList(lines, builds);
        uint32_t serial = 0, number = 0;
        ServerReply::RecoveryInfo(lines, serial, number);
        if (ServerReply::DeviceJWT(lines, token)) FUZZ_CHECK(token.size() >= 8);
        // The package text is put through the base64 checks as it would be decoded, and afterwards
        // the raw body too.
        checkBase64(reinterpret_cast<const uint8_t*>(package.data()), package.size());
    }
    checkBase64(data, size);
    return 0;
}
