// SDP transport over a serial port (POSIX terminal): raw 8N1 at 115200 baud,
// the packets without their HID report id.
#pragma once

#include <string>

#include "SDPLoader.h"

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    static constexpr long kBaud = 115200;
    // A write that makes no progress for this long gives up, and so does
    // every later write on the port.
    static constexpr int kWriteStallMs = 2000;
    static constexpr int kSettleMs = 1000;           // after configuring the port
    static constexpr size_t kMaxReplyBytes = 65536;  // per readData
    // The smallest whole reply: the security status and a value word. Once
    // one is in, readData returns when the line stays quiet for kReplyGapMs.
    static constexpr size_t kReplyBytes = 8;
    static constexpr int kReplyGapMs = 2;

    explicit Serial_SDPLoader(const char* port);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(const std::vector<unsigned char>& packet) override;
    // Times the reply from the moment the bytes written so far have left
    // the port, not from when the writes returned. Waits on the port and
    // returns as soon as a whole reply is in; with ms 0 it takes only what
    // is there.
    ssize_t readData(std::vector<unsigned char>& buffer, unsigned int ms) override;
    bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset,
                           unsigned int& word) override;

    // Why the last init failed: aErrNotFound (no such port), aErrMode (not a
    // terminal), aErrBusy (another program holds it), aErrPermission, aErrIO;
    // aErrNone after a successful init.
    aErr initError() const;
    // The same as a sentence naming the port, empty when init succeeded.
    std::string initErrorText() const;

  private:
    struct Private;
    Private* m_private;
};
