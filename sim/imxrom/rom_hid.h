// The boot ROM on USB HID, as a device of the hidapi stand-in: a Unix socket
// in the stand-in's directory. Commands arrive as report 1, file data as
// report 2; answers go out as report 3 (security status) and report 4 (the
// value, 64 bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_loop.h"
#include "fake_hid_protocol.h"
#include "faults.h"
#include "fd_output.h"
#include "sdp_rom.h"

namespace imxrom {

inline constexpr uint16_t kVendor = 0x1FC9;
inline constexpr uint16_t kProduct = 0x0130;

class RomHid {
  public:
    using Event = std::function<void(const std::string& line)>;

    RomHid(zvsim::EventLoop& loop, SdpRom& rom, const Faults& faults, Event event);
    ~RomHid();

    bool start(const std::string& dir, std::string& error);
    const std::string& path() const { return path_; }
    uint64_t bytesIn() const { return bytesIn_; }
    bool gone() const { return listener_ < 0; }
    const std::vector<size_t>& dataReports() const { return dataReports_; }

  private:
    struct Connection {
        int fd = -1;
        bool session = false;
        fakehid::MessageBuffer in;
        zvsim::FdOutput out;
    };

    void accept();
    void readable(int fd);
    void report(Connection& c, const Bytes& bytes);
    void answer(Connection& c, const Answer& a);
    void input(Connection& c, const Bytes& report);
    void drop(int fd);
    // Off the bus: every connection closed and the socket removed.
    void unplug(const char* event);

    zvsim::EventLoop& loop_;
    SdpRom& rom_;
    Faults faults_;
    Event event_;
    std::string path_;
    int listener_ = -1;
    std::map<int, std::unique_ptr<Connection>> connections_;
    uint64_t bytesIn_ = 0;
    std::vector<size_t> dataReports_;  // sizes, report id included
};

}  // namespace imxrom
