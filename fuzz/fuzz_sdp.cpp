// i.MX boot-ROM replies to SDP commands as the HID and serial transports
// read them: a value word is taken only from a reply of the right shape.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
    static Serial_SDPLoader serial("/nonexistent/fuzz-port");
    if (size == 0) return 0;
    const unsigned int offset = data[0] % 20;
    const std::vector<unsigned char> reply(data + 1, data + size);
    unsigned int word = 0;
    if (hid.getDataFromBuffer(reply, offset, word)) FUZZ_CHECK(offset <= 15);
    word = 0;
    if (serial.getDataFromBuffer(reply, offset, word)) FUZZ_CHECK(offset <= 15);

    // Packets built from what a reply says stay within their report.
    const uint32_t value =
        reply.size() >= 4 ? (reply[0] << 24 | reply[1] << 16 | reply[2] << 8 | reply[3]) : 0;
    FUZZ_CHECK(
        SDPLoader::commandPacket(SDPLoader::kCmdReadRegister, value, SDPLoader::kFormat32, value)
            .size() == SDPLoader::kCommandPacketSize);
    const std::vector<unsigned char> packet = SDPLoader::dataPacket(reply.data(), reply.size());
    FUZZ_CHECK(packet.size() <= SDPLoader::kMaxDataBytes + 1);
    return 0;
}
