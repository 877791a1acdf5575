// The few commands of the i.MX serial download protocol (SDP) that recovery
// needs: check that the boot ROM answers, write a loader into RAM, jump to
// it, and read the two identification fuse words. The bytes travel through a
// transport (HID reports or a serial port) the loader owns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "aError.h"

namespace IMX1050 {
constexpr uint16_t VID = 0x1FC9;
constexpr uint16_t PID = 0x0130;
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;
constexpr uint32_t CFG1_OFFSET = 0x420;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050

// One way of reaching the boot ROM. Packets handed to writeData start with
// the HID report id; a transport without reports drops that byte.
class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() = default;
    virtual bool init() = 0;
    virtual ssize_t writeData(const std::vector<unsigned char>& packet) = 0;
    // Appends what arrives within `ms` milliseconds; returns the count appended.
    virtual ssize_t readData(std::vector<unsigned char>& buffer, unsigned int ms) = 0;
    // ORs the reply's value word (`offset` bytes past the transport's value
    // position) into `word`; false for a malformed reply or an offset above 15.
    virtual bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset,
                                   unsigned int& word) = 0;
};

class SDPLoader {
  public:
    // Results of writeLoader and getFingerprint.
    static constexpr int kOk = 0;
    static constexpr int kNoAnswer = 2;
    static constexpr int kDataDuringTransfer = 3;
    static constexpr int kTransferFailed = 4;
    static constexpr int kBadRegisterReply = 7;

    // Command types.
    static constexpr uint16_t kCmdReadRegister = 0x0101;
    static constexpr uint16_t kCmdWriteFile = 0x0404;
    static constexpr uint16_t kCmdErrorStatus = 0x0505;
    static constexpr uint16_t kCmdJump = 0x0B0B;

    static constexpr uint8_t kReportCommand = 1;
    static constexpr uint8_t kReportData = 2;
    static constexpr uint8_t kFormat32 = 0x20;
    static constexpr size_t kCommandPacketSize = 17;  // report id and 16 command bytes
    static constexpr size_t kMaxDataBytes = 1024;     // per data packet
    static constexpr uint32_t kFileComplete = 0x88888888;
    static constexpr unsigned kReplyWaitMs = 100;
    static constexpr int kConnectionAttempts = 5;

    SDPLoader() = default;
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership; false (and nothing taken) for null or a second transport.
    bool setLoader(SDPLoader_Interface* transport);
    // aErrMemory without a transport, aErrIO when it does not open.
    aErr init();
    int writeLoader(std::vector<unsigned char> image, unsigned int address);
    void startLoader(unsigned int address);
    // ORs CFG0 into bits 0-31 and CFG1 into bits 32-63 of `fingerprint`.
    int getFingerprint(unsigned long& fingerprint);

    // Packet layouts, report id first.
    static std::vector<unsigned char> commandPacket(uint16_t type, uint32_t address, uint8_t format,
                                                    uint32_t count);
    static std::vector<unsigned char> dataPacket(const unsigned char* bytes, size_t count);

  private:
    bool _isConnectionAlive();
    static void _printBuffer(const std::vector<unsigned char>& bytes);

    SDPLoader_Interface* m_loader = nullptr;
};
