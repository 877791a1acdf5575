// The simulated boot ROMs' command readers: the LPC ISP line dialogue and
// the i.MX serial download protocol's commands and file data, fed whatever
// a host might send. Both stay within their memory models, and a reset
// ROM answers the auto-baud question as a fresh one does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "isp_rom.h"
#include "sdp_rom.h"

namespace {

void checkLpc(const uint8_t* data, size_t size) {
    lpcrom::RomConfig config;
    lpcrom::IspRom rom(config);
    std::string out;
    const size_t piece = size > 0 ? data[0] % 32 + 1 : 1;
    for (size_t at = 0; at < size; at += piece)
        rom.receive(data + at, std::min(piece, size - at), out);
    rom.reset();
    out.clear();
    const uint8_t question = '?';
    rom.receive(&question, 1, out);
    FUZZ_CHECK(out == "Synchronized\r\n");
}

void checkImx(const uint8_t* data, size_t size) {
    imxrom::SdpRom rom(imxrom::RomOptions{});
    size_t at = 0;
    while (at < size) {
        std::optional<imxrom::Answer> answer;
        if (rom.expectingData()) {
            const size_t taken = rom.data(data + at, size - at, answer);
            FUZZ_CHECK(taken <= size - at);
            if (taken == 0) break;
            at += taken;
        } else {
            if (size - at < imxrom::kCommandSize) break;
            answer = rom.command(data + at);
            at += imxrom::kCommandSize;
        }
        if (answer) FUZZ_CHECK(answer->payload.size() <= imxrom::kMaxRegisterRead);
    }
    FUZZ_CHECK(rom.dataBytes <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkLpc(data, size);
    checkImx(data, size);
    return 0;
}
