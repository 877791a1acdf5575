/*
 * Serves the SDP ROM as a HID device on a Unix socket, exchanging framed hello, open, output and
 * input messages with each client. start listens; accept greets each new connection with a hello
 * and watches it; readable decodes its messages, and output reports after an open go to report.
 * report sends command reports to SdpRom::command and data reports to SdpRom::data, and answer
 * returns results as a status report and an optional value report. The Faults act along this path:
 * silence, noise, a value report short of one byte, and an unplug after a byte count. A jump into
 * a written file also unplugs, closing every connection and the socket.
 */
#include "rom_hid.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aBytes.h"

namespace imxrom {
namespace {

// Report ids, carried in the first byte of each report.
constexpr uint8_t kCommandReport = 1;
constexpr uint8_t kDataReport = 2;
constexpr uint8_t kStatusReport = 3;
constexpr uint8_t kValueReport = 4;
// Value report size after its id: longer payloads are cut to 64 bytes, shorter ones padded with
// zeros.
constexpr size_t kValueBytes = 64;

// Noise in place of an answer: a report of an id the protocol does not use.
const Bytes kNoise = {0x09, 0xBA, 0xD0, 0xBA, 0xD0, 0x00, 0x00};

}  // namespace

RomHid::RomHid(zvsim::EventLoop& loop, SdpRom& rom, const Faults& faults, Event event)
    : loop_(loop), rom_(rom), faults_(faults), event_(std::move(event)) {}

RomHid::~RomHid() {
    std::vector<int> fds;
    // The descriptors are copied first because drop erases entries from connections_.
    for (const auto& [fd, c] : connections_) fds.push_back(fd);
    for (int fd : fds) drop(fd);
    if (listener_ >= 0) {
        loop_.unwatch(listener_);
        close(listener_);
        unlink(path_.c_str());
    }
}

bool RomHid::start(const std::string& dir, std::string& error) {
    path_ = dir + "/imxrom.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero as well, hence >=.
    if (path_.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + path_;
        return false;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // Removes a socket file left behind by an earlier run, which would make bind fail.
    unlink(path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        listen(listener_, 8)) {
        error = "cannot listen on " + path_ + ": " + std::strerror(errno);
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        return false;
    }
    loop_.watch(listener_, POLLIN, [this](short) { accept(); });
    return true;
}

void RomHid::accept() {
    for (;;) {
        // Takes every pending connection and returns at the first failure, EAGAIN included.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        fakehid::Hello hello;
        hello.vendor = kVendor;
        hello.product = kProduct;
        hello.release = 0x0001;
        // The hello is queued before any message from the client is read.
        c->out.write(fd, fakeusb::frame(fakehid::kHello, hello.encode()));
        connections_[fd] = std::move(c);
        // Only POLLIN at first; POLLOUT is added below while queued output remains. The connection
        // is looked up again after readable, which may have dropped it.
        loop_.watch(fd, POLLIN, [this, fd](short revents) {
            auto it = connections_.find(fd);
            if (it == connections_.end()) return;
            if ((revents & POLLOUT) && !it->second->out.flush(fd)) {
                drop(fd);
                return;
            }
            if (revents & (POLLIN | POLLHUP | POLLERR)) readable(fd);
            it = connections_.find(fd);
            if (it != connections_.end())
                loop_.setEvents(fd, POLLIN | (it->second->out.pending() ? POLLOUT : 0));
        });
    }
}

void RomHid::readable(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    // false means the peer closed; messages already buffered are still handled before the drop.
    const bool open = fakeusb::drain(fd, c.in);
    fakehid::Message m;
    bool bad = false;
    while (c.in.next(m, bad)) {
        if (m.type == fakehid::kOpen) {
            c.session = true;
            c.out.write(fd, fakeusb::frame(fakehid::kReady));
        } else if (m.type == fakehid::kOutput && c.session) {
            report(c, m.payload);
        }
        // The report may have unplugged the device or ended this connection.
        if (connections_.find(fd) == connections_.end()) return;
    }
    if (!open || bad) drop(fd);
}

void RomHid::report(Connection& c, const Bytes& bytes) {
    bytesIn_ += bytes.size();
    // Counted before the check, so a report that crosses the limit is not handled: limit 100, 90
    // in, a 20-byte report makes 110 and unplugs at once; one landing on exactly 100 is handled
    // and the final check unplugs.
    if (faults_.vanishAfter && bytesIn_ > *faults_.vanishAfter) {
        unplug("vanished");
        return;
    }
    zv::ByteReader r(bytes.data(), bytes.size());
    const uint8_t id = r.u8();
    // Command reports shorter than kCommandSize do nothing.
    if (id == kCommandReport && r.remaining() >= kCommandSize) {
        const uint8_t* command = r.view(kCommandSize);
        zv::ByteReader fields(command, kCommandSize);
        const uint16_t type = fields.u16be();
        const uint32_t address = fields.u32be();
        // A command ends a file whose data stopped short.
        if (rom_.expectingData()) rom_.abandonFile();
        const std::optional<Answer> a = rom_.command(command);
        if (a) answer(c, *a);
        if (type == kJump) {
            char line[64];
            std::snprintf(line, sizeof line, "jump 0x%08X %s", address,
                          rom_.jumpedTo() ? "loader" : "refused");
            event_(line);
            // The chip now runs the loader: the ROM's HID device is gone.
            if (rom_.jumpedTo()) {
                unplug("hid gone");
                return;
            }
        }
    } else if (id == kDataReport) {
        // Recorded with the report id byte included.
        dataReports_.push_back(bytes.size());
        std::optional<Answer> a;
        rom_.data(r.cursor(), r.remaining(), a);
        if (a) answer(c, *a);
    }
    if (faults_.vanishAfter && bytesIn_ >= *faults_.vanishAfter) unplug("vanished");
}

void RomHid::input(Connection& c, const Bytes& report) {
    // When the write fails, any queued output for this connection is discarded.
    if (!c.out.write(c.fd, fakeusb::frame(fakehid::kInput, report))) c.out.clear();
}

void RomHid::answer(Connection& c, const Answer& a) {
    // Silent sends nothing; garbage sends a single noise report in place of both status and value.
    if (faults_.silent) return;
    if (faults_.garbage) {
        input(c, kNoise);
        return;
    }
    // Five bytes: the status id, then the HAB word in little-endian order.
    Bytes status(5);
    zv::ByteWriter ws(status.data(), status.size());
    ws.u8(kStatusReport);
    ws.u32le(a.hab);
    input(c, status);
    if (a.payload.empty()) return;
    Bytes value(1 + kValueBytes, 0);
    zv::ByteWriter wv(value.data(), value.size());
    wv.u8(kValueReport);
    wv.bytes(a.payload.data(), a.payload.size() < kValueBytes ? a.payload.size() : kValueBytes);
    // With the short-reply fault, the value report goes out with 64 bytes instead of 65.
    if (faults_.cutsShort(a.command)) value.pop_back();
    input(c, value);
}

void RomHid::drop(int fd) {
    loop_.unwatch(fd);
    close(fd);
    connections_.erase(fd);
}

void RomHid::unplug(const char* event) {
    // A negative listener marks the device as already unplugged, so the event is given only once.
    if (listener_ < 0) return;
    std::vector<int> fds;
    for (const auto& [fd, c] : connections_) fds.push_back(fd);
    for (int fd : fds) drop(fd);
    loop_.unwatch(listener_);
    close(listener_);
    listener_ = -1;
    unlink(path_.c_str());
    event_(event);
}

}  // namespace imxrom
