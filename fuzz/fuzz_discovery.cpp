// Discovery datagrams and link records from the network: 128-byte link
// records (probe answers, beacons), legacy replies, probe requests and USB
// serial strings, read by the library and by the simulator. A record read
// and written back reads the same; a legacy reply the simulator writes reads
// back as what it said.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "aBytes.h"
#include "aLinkSpec.h"
#include "discovery_datagram.h"
#include "fuzz_check.h"

namespace {

bool sameSpec(const linkSpec& a, const linkSpec& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    linkSpec spec{};
    if (aLinkSpec_Decode(data, size, &spec) == aErrNone) {
        FUZZ_CHECK(size >= kLinkSpecSize);
        uint8_t written[kLinkSpecSize];
        FUZZ_CHECK(aLinkSpec_Encode(&spec, written, sizeof written) == aErrNone);
        // The fixed fields go out as they came in.
        FUZZ_CHECK(std::memcmp(written, data, 24) == 0);
        linkSpec again{};
        FUZZ_CHECK(aLinkSpec_Decode(written, sizeof written, &again) == aErrNone &&
                   sameSpec(again, spec));
        FUZZ_CHECK(aLinkSpec_SameEndpoint(&spec, &again));
        linkSpec* copy = aLinkSpec_Copy(&spec);
        FUZZ_CHECK(copy != nullptr && sameSpec(*copy, spec));
        aLinkSpec_Destroy(&copy);
        if (spec.type == SERIAL)
            FUZZ_CHECK(std::memchr(spec.t.serial.port, 0, kLinkSpecPortLength) != nullptr);
    } else {
        FUZZ_CHECK(size < kLinkSpecSize);
    }
    linkSpec announced{};
    FUZZ_CHECK((aLinkSpec_DecodeAnnouncement(data, size, &announced) == aErrNone) ==
               (size == kLinkSpecSize));

    if (aLinkSpec_DecodeLegacyReply(data, size, 0x0100007F, &spec) == aErrNone) {
        FUZZ_CHECK(size >= 8 && spec.type == TCPIP && spec.t.ip.ip_address == 0x0100007F);
        FUZZ_CHECK(spec.model <= 0xFF);
        // What the simulator would have sent for that module reads the same.
        const std::vector<uint8_t> reply = zvsim::discoveryReply(
            static_cast<uint8_t>(spec.module), static_cast<uint16_t>(spec.t.ip.ip_port),
            spec.serial_num, static_cast<uint8_t>(spec.model));
        linkSpec back{};
        FUZZ_CHECK(aLinkSpec_DecodeLegacyReply(reply.data(), reply.size(), 0x0100007F, &back) ==
                   aErrNone);
        FUZZ_CHECK(back.module == spec.module && back.serial_num == spec.serial_num &&
                   back.t.ip.ip_port == spec.t.ip.ip_port && back.model == spec.model);
    }

    // Requests: what the library sends, the simulator takes, and the other way.
    uint8_t request[kLegacyDiscoverySize];
    FUZZ_CHECK(aLinkSpec_EncodeLegacyRequest(request, sizeof request) == aErrNone);
    FUZZ_CHECK(zvsim::isDiscoveryRequest(request, sizeof request));
    if (zvsim::isDiscoveryRequest(data, size)) FUZZ_CHECK(size > 0 && data[0] == request[0]);
    uint8_t probe[kDiscoveryProbeSize];
    FUZZ_CHECK(aLinkSpec_EncodeProbeRequest(probe, sizeof probe) == aErrNone);
    FUZZ_CHECK(aLinkSpec_IsProbeRequest(probe, sizeof probe));
    if (aLinkSpec_IsProbeRequest(data, size))
        FUZZ_CHECK(std::memcmp(data, probe, sizeof probe) == 0);

    const uint16_t product = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
    const char* text = size >= 2 ? reinterpret_cast<const char*>(data + 2) : "";
    const size_t textLength = size >= 2 ? size - 2 : 0;
    if (aLinkSpec_FromUSBDescriptor(text, textLength, product, &spec) == aErrNone) {
        FUZZ_CHECK(textLength == 8 && spec.type == USB && spec.model == (product & 0xFFu));
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", spec.serial_num);
        FUZZ_CHECK(strncasecmp(hex, text, 8) == 0);
    }
    return 0;
}
