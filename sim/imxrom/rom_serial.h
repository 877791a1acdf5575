// The boot ROM on a UART, simulated by a pseudo-terminal: raw SDP bytes, a
// command every 16 bytes except while file data is expected. With a rate set
// it takes in and sends bytes no faster than a real line (10 bits a byte),
// leaving the rest waiting in the terminal's buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "faults.h"
#include "fd_output.h"
#include "pty.h"
#include "sdp_rom.h"

namespace imxrom {

class RomSerial {
  public:
    using Event = std::function<void(const std::string& line)>;

    RomSerial(zvsim::EventLoop& loop, SdpRom& rom, const Faults& faults, long rate, Event event);
    ~RomSerial();

    bool start(std::string& error);
    const std::string& path() const { return path_; }
    uint64_t bytesIn() const { return bytesIn_; }
    bool vanished() const { return vanished_; }

  private:
    void readable(bool fromTimer);
    void process(const uint8_t* data, size_t size);
    void answer(const Answer& a);
    void send(const Bytes& bytes);
    void pumpOutput();
    void vanish();
    uint64_t byteTimeUs(size_t bytes) const;

    zvsim::EventLoop& loop_;
    SdpRom& rom_;
    Faults faults_;
    long rate_;  // bytes are paced at this baud rate; 0: as fast as the terminal goes
    Event event_;
    zvsim::Pty pty_;
    std::string path_;
    zvsim::FdOutput out_;
    Bytes command_;
    uint64_t lastByteMs_ = 0;  // when the last command byte came in
    uint64_t bytesIn_ = 0;
    bool vanished_ = false;
    bool loaderRuns_ = false;
    // Pacing: when the line has delivered what was read so far, and when it
    // has sent what was written so far (monotonic microseconds).
    uint64_t inDueUs_ = 0;
    uint64_t outDueUs_ = 0;
    Bytes pendingIn_;
    Bytes outQueue_;
    bool outTimer_ = false;
};

uint64_t nowUs();

}  // namespace imxrom
