// The loader a jump starts: a zvsim child presenting one module with the
// blank serial number on USB (through the libusb stand-in's directory), with
// the chip identifier words behind system option 39. Its standard output is
// passed on line by line; it is stopped when the ROM ends, and by the kernel
// should the ROM die first.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "event_loop.h"

namespace imxrom {

struct LiveloaderOptions {
    std::string zvsim;       // program path
    std::string usbDir;      // empty: a jump starts nothing
    std::string identifier;  // W0:W1:W2:W3
    std::string extraKeys;   // more module keys, appended
    std::string report;      // the child's --report file, optional
};

class Liveloader {
  public:
    using Event = std::function<void(const std::string& line)>;

    Liveloader(zvsim::EventLoop& loop, LiveloaderOptions options, Event event);
    ~Liveloader();

    bool start(std::string& error);
    void stop();
    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    int exitStatus() const { return status_; }

  private:
    void readable();
    void reap(int waitMs);

    zvsim::EventLoop& loop_;
    LiveloaderOptions options_;
    Event event_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string partial_;
    bool started_ = false;
    int status_ = -1;  // exit status once reaped
};

}  // namespace imxrom
