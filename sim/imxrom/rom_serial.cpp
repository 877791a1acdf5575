#include "rom_serial.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "aBytes.h"

namespace imxrom {
namespace {

// A partial command older than this is dropped.
constexpr uint64_t kCommandIdleMs = 200;

// A UART's receive FIFO: the most taken in at once while paced.
constexpr size_t kPacedChunk = 64;
constexpr size_t kReadChunk = 4096;
constexpr uint64_t kRetryMs = 10;  // a full terminal buffer, paced output

// Noise in place of an answer: shorter than any answer, so it is never one.
const Bytes kNoise = {0x5A, 0xA5, 0x00, 0xFF, 0x13};

uint64_t msCeil(uint64_t us) {
    return (us + 999) / 1000;
}

}  // namespace

uint64_t nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

RomSerial::RomSerial(zvsim::EventLoop& loop, SdpRom& rom, const Faults& faults, long rate,
                     Event event)
    : loop_(loop), rom_(rom), faults_(faults), rate_(rate), event_(std::move(event)) {}

RomSerial::~RomSerial() {
    if (pty_.master >= 0) loop_.unwatch(pty_.master);
    zvsim::closePty(pty_);
}

uint64_t RomSerial::byteTimeUs(size_t bytes) const {
    return rate_ > 0 ? static_cast<uint64_t>(bytes) * 10u * 1000000u / static_cast<uint64_t>(rate_)
                     : 0;
}

bool RomSerial::start(std::string& error) {
    if (!zvsim::openPty(pty_, error)) return false;
    path_ = pty_.path;
    loop_.watch(pty_.master, POLLIN, [this](short revents) {
        if (revents & POLLNVAL) {
            loop_.unwatch(pty_.master);
            return;
        }
        if ((revents & POLLOUT) && !out_.flush(pty_.master)) out_.clear();
        if (revents & POLLIN) readable(false);
        if (!vanished_ && rate_ == 0)
            loop_.setEvents(pty_.master, POLLIN | (out_.pending() ? POLLOUT : 0));
    });
    return true;
}

void RomSerial::readable(bool fromTimer) {
    if (vanished_) return;
    uint8_t buffer[kReadChunk];
    if (rate_ == 0) {
        for (;;) {
            const ssize_t n = read(pty_.master, buffer, sizeof buffer);
            if (n <= 0) return;
            process(buffer, static_cast<size_t>(n));
            if (vanished_) return;
        }
    }
    // Paced: take in what the line could have delivered and hand it on when
    // its last byte would have arrived; the rest waits in the terminal.
    const ssize_t n = read(pty_.master, buffer, kPacedChunk);
    if (n <= 0) {
        loop_.setEvents(pty_.master, POLLIN);
        return;
    }
    // Bytes that were waiting follow the previous ones without a gap.
    const uint64_t base = fromTimer ? inDueUs_ : nowUs();
    inDueUs_ = base + byteTimeUs(static_cast<size_t>(n));
    pendingIn_.assign(buffer, buffer + n);
    loop_.setEvents(pty_.master, 0);
    const uint64_t now = nowUs();
    loop_.after(inDueUs_ > now ? msCeil(inDueUs_ - now) : 0, [this] {
        const Bytes bytes = std::move(pendingIn_);
        pendingIn_.clear();
        process(bytes.data(), bytes.size());
        readable(true);
    });
}

void RomSerial::process(const uint8_t* data, size_t size) {
    if (faults_.vanishAfter) {
        const uint64_t left = *faults_.vanishAfter - bytesIn_;
        if (size > left) size = static_cast<size_t>(left);
    }
    bytesIn_ += size;
    // Like the ROM, a partial command that the line left idle is forgotten:
    // stray bytes (another tool's probe) do not shift the next command.
    const uint64_t now = zvsim::EventLoop::nowMs();
    if (!command_.empty() && now - lastByteMs_ > kCommandIdleMs) command_.clear();
    if (size > 0) lastByteMs_ = now;
    zv::ByteReader in(data, size);
    while (!in.atEnd() && !loaderRuns_) {
        if (rom_.expectingData()) {
            std::optional<Answer> a;
            in.skip(rom_.data(in.cursor(), in.remaining(), a));
            if (a) answer(*a);
            continue;
        }
        command_.push_back(in.u8());
        if (command_.size() < kCommandSize) continue;
        const std::optional<Answer> a = rom_.command(command_.data());
        zv::ByteReader r(command_.data(), command_.size());
        const uint16_t type = r.u16be();
        const uint32_t address = r.u32be();
        command_.clear();
        if (a) answer(*a);
        if (type == kJump) {
            char line[64];
            std::snprintf(line, sizeof line, "jump 0x%08X %s", address,
                          rom_.jumpedTo() ? "loader" : "refused");
            event_(line);
            // The loader owns the chip from here; the ROM no longer listens.
            loaderRuns_ = rom_.jumpedTo().has_value();
        }
    }
    if (faults_.vanishAfter && bytesIn_ >= *faults_.vanishAfter) vanish();
}

void RomSerial::answer(const Answer& a) {
    if (faults_.silent) return;
    if (faults_.garbage) {
        send(kNoise);
        return;
    }
    Bytes bytes(4 + a.payload.size());
    zv::ByteWriter w(bytes.data(), bytes.size());
    w.u32le(a.hab);
    w.bytes(a.payload.data(), a.payload.size());
    if (faults_.cutsShort(a.command)) bytes.pop_back();
    send(bytes);
}

void RomSerial::send(const Bytes& bytes) {
    if (vanished_) return;
    if (rate_ == 0) {
        if (!out_.write(pty_.master, bytes)) out_.clear();
        if (out_.pending()) loop_.setEvents(pty_.master, POLLIN | POLLOUT);
        return;
    }
    outQueue_.insert(outQueue_.end(), bytes.begin(), bytes.end());
    pumpOutput();
}

void RomSerial::pumpOutput() {
    if (outTimer_ || outQueue_.empty() || vanished_) return;
    // A chunk goes out when the line would have carried its last byte.
    const size_t chunk = outQueue_.size() < kPacedChunk ? outQueue_.size() : kPacedChunk;
    const uint64_t now = nowUs();
    const uint64_t due = (outDueUs_ > now ? outDueUs_ : now) + byteTimeUs(chunk);
    outTimer_ = true;
    loop_.after(msCeil(due - now), [this, chunk, due] {
        outTimer_ = false;
        if (vanished_) return;
        const ssize_t n = write(pty_.master, outQueue_.data(), chunk);
        if (n > 0) {
            outQueue_.erase(outQueue_.begin(), outQueue_.begin() + n);
            outDueUs_ = due;
            pumpOutput();
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            outTimer_ = true;
            loop_.after(kRetryMs, [this] {
                outTimer_ = false;
                pumpOutput();
            });
        } else {
            outQueue_.clear();
        }
    });
}

void RomSerial::vanish() {
    if (vanished_) return;
    vanished_ = true;
    loop_.unwatch(pty_.master);
    zvsim::closePty(pty_);
    out_.clear();
    outQueue_.clear();
    event_("vanished");
}

}  // namespace imxrom
