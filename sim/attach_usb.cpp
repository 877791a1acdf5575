/*
 * Presents a module as a USB device through a Unix stream socket in usbDir, named after its
 * serial. Each accepted socket becomes a UsbSession, which first sends a Hello with vendor,
 * product, endpoints, packet sizes, serial and any claim error. It then reads fakeusb messages:
 * Open registers it with the simulator, Claim and Release track the interface claim, and OutData
 * carries raw frames to deliver. The module's frames go back as InData. unplug closes the
 * listener, removes the socket file and drops every session; plug recreates them, and restarts and
 * dropLinks work through this pair.
 */
#include "attach_usb.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "aDefs.h"
#include "fake_usb_protocol.h"
#include "fd_output.h"
#include "log.h"

namespace zvsim {
namespace {

// Bit 7 set marks an IN endpoint: 0x81 is IN endpoint 1 and 0x02 is OUT endpoint 2.
constexpr uint8_t kInEndpoint = 0x81;
constexpr uint8_t kOutEndpoint = 0x02;
// 512 bytes is the bulk packet size of a high-speed endpoint.
constexpr uint16_t kHighSpeedPacket = 512;
// libusb's code for a busy resource, sent to the host as the claim error.
constexpr int8_t kLibusbBusy = -6;

}  // namespace

class UsbAttachment::UsbSession : public Connection {
  public:
    UsbSession(UsbAttachment& owner, int fd) : owner_(owner), fd_(fd) {}
    ~UsbSession() override {
        if (fd_ >= 0) close(fd_);
    }

    void start(int8_t claimError) {
        fakeusb::Hello hello;
        hello.vendor = aZENTROVIA_USB_VENDOR_ID;
        hello.product = owner_.module_.model.config().model;  // bit 15 clear: a family device
        hello.inEndpoint = kInEndpoint;
        hello.inPacketSize = kHighSpeedPacket;
        hello.outEndpoint = kOutEndpoint;
        hello.outPacketSize = kHighSpeedPacket;
        hello.claimError = claimError;
        hello.serial = serialText(owner_.module_.model.serial());
        // The Hello is written before the watch is set; updateEvents then asks for POLLOUT if any
        // of it is still pending.
        output_.write(fd_, fakeusb::frame(fakeusb::kHello, hello.encode()));
        owner_.sim_.loop().watch(fd_, POLLIN, [this](short revents) { onEvents(revents); });
        updateEvents();
    }

    void send(const Frame& frame) override {
        if (fd_ < 0) return;
        // Each frame is wrapped in one InData message.
        if (!output_.write(fd_, fakeusb::frame(fakeusb::kInData, encodeFrame(frame))))
            return drop();
        updateEvents();
    }

    // Ends the session: the host's transfers fail from now on (a restart
    // also removes the socket, so the device leaves the bus).
    void drop() override {
        if (fd_ < 0) return;
        owner_.sim_.loop().unwatch(fd_);
        close(fd_);
        fd_ = -1;
        // Only an opened session has an id to remove, since ids are given at Open.
        if (opened_) owner_.sim_.removeConnection(id());
        owner_.bury(this);
    }

    std::string describe() const override { return "usb session on " + owner_.socketPath_; }
    bool claimed() const { return claimed_; }
    // Takes in what the host has sent so far without waiting.
    void pump() {
        // Acts as if POLLIN fired; the MSG_DONTWAIT read returns EAGAIN when nothing is waiting.
        if (fd_ >= 0) onEvents(POLLIN);
    }

  private:
    void updateEvents() {
        if (fd_ >= 0)
            owner_.sim_.loop().setEvents(fd_, output_.pending() ? POLLIN | POLLOUT : POLLIN);
    }

    void onEvents(short revents) {
        if ((revents & POLLOUT) && !output_.flush(fd_)) return drop();
        updateEvents();
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
        uint8_t chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) return drop();  // a probe, or the end of a session
        // Bytes are appended to messages_, and whole messages are taken from it.
        messages_.append(chunk, static_cast<size_t>(n));
        fakeusb::Message m;
        bool bad = false;
        while (fd_ >= 0 && messages_.next(m, bad)) handle(m);
        // A malformed message ends the session after the messages before it have been handled.
        if (bad) drop();
    }

    void handle(const fakeusb::Message& m) {
        zv::ByteReader r(m.payload.data(), m.payload.size());
        switch (m.type) {
            case fakeusb::kOpen:
                // A repeated Open answers Ready again without asking for a new id.
                if (!opened_) setId(owner_.sim_.addConnection(*this, owner_.module_));
                opened_ = true;
                output_.write(fd_, fakeusb::frame(fakeusb::kReady));
                updateEvents();
                break;
            case fakeusb::kClaim:
                claimed_ = true;
                break;
            case fakeusb::kRelease:
                claimed_ = false;
                break;
            case fakeusb::kOutData:
                // Data sent before Open is ignored, since the session has no id yet.
                if (opened_) transfer(m.payload);
                break;
            default:  // halts cleared: the simulated endpoints never stall
                break;
        }
    }

    void transfer(const fakeusb::Bytes& bytes) {
        std::vector<Frame> frames;
        parser_.feed(bytes.data(), bytes.size(), frames);
        // Counts transfers that carried more than one frame.
        if (frames.size() > 1) owner_.module_.model.countPacket("multi-frame-transfer");
        for (const Frame& f : frames) {
            if (fd_ < 0) break;  // a frame cut the link
            owner_.sim_.deliver(id(), f);
        }
    }

    UsbAttachment& owner_;
    int fd_;
    bool opened_ = false;
    bool claimed_ = false;
    fakeusb::MessageBuffer messages_;
    RawFrameParser parser_;
    FdOutput output_;
};

UsbAttachment::UsbAttachment(Simulator& sim, SimModule& module) : sim_(sim), module_(module) {}

UsbAttachment::~UsbAttachment() {
    unplug();
    sim_.loop().cancel(reaper_);
}

bool UsbAttachment::open(std::string& error) {
    return plug(error);
}

bool UsbAttachment::plug(std::string& error) {
    // Named after the serial number presented; a module presenting another
    // one than its own (its loader, as DEADDEAD) adds its own, so that it
    // can sit beside a module that really has that serial number.
    std::string name = serialText(module_.model.serial());
    // When the presented serial differs from the configured one, the name is the two serial texts
    // joined by a dash.
    if (module_.model.serial() != module_.model.config().serial)
        name += "-" + serialText(module_.model.config().serial);
    socketPath_ = sim_.config().usbDir + "/" + name + ".sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating null, hence the >= test.
    if (socketPath_.size() >= sizeof address.sun_path) {
        error = "usb socket path too long: " + socketPath_;
        return false;
    }
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    // A socket file left from an earlier plug would make bind fail, so it is removed first.
    unlink(socketPath_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0) {
        error = "usb socket " + socketPath_ + ": " + std::strerror(errno);
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        return false;
    }
    sim_.loop().watch(listener_, POLLIN, [this](short) { onAccept(); });
    sim_.announce("ready usb " + serialText(module_.model.serial()) + " " + socketPath_);
    return true;
}

void UsbAttachment::unplug() {
    if (listener_ >= 0) {
        sim_.loop().unwatch(listener_);
        close(listener_);
        unlink(socketPath_.c_str());
        listener_ = -1;
    }
    while (!sessions_.empty()) sessions_.back()->drop();
}

void UsbAttachment::bury(UsbSession* session) {
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const auto& s) { return s.get() == session; });
    if (it == sessions_.end()) return;
    closed_.push_back(std::move(*it));
    sessions_.erase(it);
    // At most one zero-delay timer frees the buried sessions after the current callback has
    // returned, since a session may be dropped from inside its own handlers.
    if (reaper_ == 0) {
        reaper_ = sim_.loop().after(0, [this] {
            reaper_ = 0;
            closed_.clear();
        });
    }
}

// Called with nullptr, this is true when any session holds a claim.
bool UsbAttachment::claimedByOther(const UsbSession* session) const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const auto& s) { return s.get() != session && s->claimed(); });
}

void UsbAttachment::onAccept() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // With busy set, a host that finds the interface claimed by another
    // session is refused at its claim, as the kernel refuses a second user.
    // A claim may still wait unread on a session; take it in first.
    std::vector<UsbSession*> open;
    // Pointers are copied first because pump may drop a session, and bury erases it from sessions_
    // while the loop runs.
    for (const auto& s : sessions_) open.push_back(s.get());
    for (UsbSession* s : open) s->pump();
    // Decided before the new session is added, so only claims by earlier sessions count.
    const int8_t claimError =
        module_.model.config().busy && claimedByOther(nullptr) ? kLibusbBusy : 0;
    sessions_.push_back(std::make_unique<UsbSession>(*this, fd));
    sessions_.back()->start(claimError);
}

// abrupt is ignored: a restart always unplugs at once.
void UsbAttachment::goDown(bool /*abrupt*/) {
    unplug();
}

void UsbAttachment::comeUp() {
    std::string error;
    if (!plug(error)) logLine("%s", error.c_str());
}

// The socket file is removed and made again, so every host has to reconnect.
void UsbAttachment::dropLinks() {
    unplug();
    comeUp();
}

}  // namespace zvsim
