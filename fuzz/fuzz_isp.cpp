// What an LPC boot ROM sends back in ISP: UU-encoded data lines and status
// lines. Decoding never writes past the room given nor reads past the line;
// a line this side encodes decodes back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "NXPSerial.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const unsigned int room = size > 0 ? data[0] % (NXPSerialClass::MAX_BYTES_PER_LINE + 20) : 0;
    // Exactly `room` bytes on the heap, so a write past it is caught.
    std::vector<unsigned char> buffer(room);
    const unsigned int written = NXPSerialClass::uudecode(buffer.data(), room, line.c_str());
    FUZZ_CHECK(written <= room);

    (void)NXPSerialClass::GetErrorText(line.c_str());
    const unsigned long status = NXPSerialClass::GetErrorIndex(size, true);
    FUZZ_CHECK(status == 0 || status < size);
    (void)NXPSerialClass::GetErrorIndex(size, false);

    char encoded[NXPSerialClass::UU_LINE_SIZE];
    const unsigned int chunk = static_cast<unsigned int>(
        size < NXPSerialClass::MAX_BYTES_PER_LINE ? size : NXPSerialClass::MAX_BYTES_PER_LINE);
    const unsigned int consumed = NXPSerialClass::uuencode(encoded, data, chunk);
    FUZZ_CHECK(consumed == chunk);
    FUZZ_CHECK(std::strlen(encoded) < NXPSerialClass::UU_LINE_SIZE);
    unsigned char back[NXPSerialClass::MAX_BYTES_PER_LINE];
    FUZZ_CHECK(NXPSerialClass::uudecode(back, sizeof back, encoded) == chunk);
    FUZZ_CHECK(chunk == 0 || std::memcmp(back, data, chunk) == 0);
    FUZZ_CHECK(NXPSerialClass::sum(data, chunk) == NXPSerialClass::sum(back, chunk));
    return 0;
}
