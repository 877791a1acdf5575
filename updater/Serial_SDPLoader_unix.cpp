#include "Serial_SDPLoader_unix.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Log.h"
#include "aBytes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Output still queued once the line should be idle (a slow or flow-held
// port) is waited for this much longer at most.
constexpr int kQueueWaitMs = 1000;
// Longest wait for bytes the line has not sent yet: the kernel queue of a
// serial port holds far less than this at 115200 baud.
constexpr int kMaxLineWaitMs = 10000;

void sSleepMs(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long sMsUntil(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count());
}

}  // namespace

struct Serial_SDPLoader::Private {
    std::string port;
    int fd = -1;
    termios settings{};
    bool writeFailed = false;  // the port stopped taking bytes
    // When the bytes written so far have left the line, at the port's rate.
    Clock::time_point lineFreeAt{};
    aErr initError = aErrNone;
    int initErrno = 0;
};

Serial_SDPLoader::Serial_SDPLoader(const char* port) : m_private(new Private) {
    if (port) m_private->port = port;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (m_private->fd >= 0) {
        tcflush(m_private->fd, TCIOFLUSH);
        close(m_private->fd);
    }
    delete m_private;
}

bool Serial_SDPLoader::init() {
    Private& p = *m_private;
    if (p.fd >= 0) return true;
    p.initError = aErrNone;
    p.initErrno = 0;
    auto fail = [&](aErr error, int code) {
        p.initError = error;
        p.initErrno = code;
        if (p.fd >= 0) close(p.fd);
        p.fd = -1;
        Log::log(DEBUG_iMXSerial, "%s\n", initErrorText().c_str());
        return false;
    };

    p.fd = open(p.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.fd < 0) {
        const int code = errno;
        switch (code) {
            case ENOENT:
            case ENOTDIR:
            case ENXIO:
            case ENODEV:
                return fail(aErrNotFound, code);
            case EBUSY:
                return fail(aErrBusy, code);
            case EACCES:
            case EPERM:
                return fail(aErrPermission, code);
            default:
                return fail(aErrIO, code);
        }
    }
    if (!isatty(p.fd)) return fail(aErrMode, ENOTTY);
    // Two programs on one boot ROM would garble each other's packets.
    if (flock(p.fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        return fail(code == EWOULDBLOCK ? aErrBusy : aErrIO, code);
    }

    termios t{};
    if (tcgetattr(p.fd, &t) != 0) return fail(aErrIO, errno);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(p.fd, TCSAFLUSH, &t) != 0) return fail(aErrIO, errno);
    p.settings = t;
    sSleepMs(kSettleMs);
    tcflush(p.fd, TCIOFLUSH);
    p.writeFailed = false;
    p.lineFreeAt = Clock::now();
    return true;
}

aErr Serial_SDPLoader::initError() const {
    return m_private->initError;
}

std::string Serial_SDPLoader::initErrorText() const {
    const Private& p = *m_private;
    switch (p.initError) {
        case aErrNone:
            return {};
        case aErrNotFound:
            return "Serial port " + p.port + " does not exist";
        case aErrMode:
            return p.port + " is not a serial port";
        case aErrBusy:
            return "Serial port " + p.port + " is in use by another program";
        case aErrPermission:
            return "No permission to open serial port " + p.port;
        default:
            return "Cannot open serial port " + p.port + ": " + strerror(p.initErrno);
    }
}

ssize_t Serial_SDPLoader::writeData(const std::vector<unsigned char>& packet) {
    Private& p = *m_private;
    if (p.fd < 0 || p.writeFailed) return -1;
    if (packet.size() <= 1) return 0;
    // The report id is a HID matter; the serial protocol starts after it.
    const unsigned char* data = packet.data() + 1;
    const size_t length = packet.size() - 1;
    size_t sent = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(kWriteStallMs);
    while (sent < length) {
        const ssize_t n = write(p.fd, data + sent, length - sent);
        if (n > 0) {
            const auto now = Clock::now();
            p.lineFreeAt = std::max(p.lineFreeAt, now) +
                           std::chrono::microseconds(static_cast<long>(n) * 10 * 1000000 / kBaud);
            sent += static_cast<size_t>(n);
            deadline = now + std::chrono::milliseconds(kWriteStallMs);
            continue;
        }
        const int code = n < 0 ? errno : 0;
        if (code == EINTR) continue;
        const long left = sMsUntil(deadline);
        if (left <= 0) {
            p.writeFailed = true;
            Log::log(DEBUG_iMXSerial, "Serial write to %s gave up after %zu of %zu bytes: %s\n",
                     p.port.c_str(), sent, length, code ? strerror(code) : "no progress");
            return -1;
        }
        if (code == EAGAIN) {
            // Full: wait for room rather than retrying blindly.
            pollfd pfd{p.fd, POLLOUT, 0};
            const int ready = poll(&pfd, 1, static_cast<int>(std::min(left, 100L)));
            if (ready > 0 && (pfd.revents & POLLOUT)) continue;
        }
        sSleepMs(1);
    }
    return static_cast<ssize_t>(sent);
}

ssize_t Serial_SDPLoader::readData(std::vector<unsigned char>& buffer, unsigned int ms) {
    Private& p = *m_private;
    if (p.fd < 0) return 0;
    size_t appended = 0;
    bool gone = false;
    auto drain = [&] {
        unsigned char chunk[256];
        while (appended < kMaxReplyBytes) {
            const ssize_t n = read(p.fd, chunk, std::min(sizeof chunk, kMaxReplyBytes - appended));
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN && errno != EINTR) gone = true;
                return;
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
            appended += static_cast<size_t>(n);
        }
    };
    // Waits for input until `until`; false when the time ran out or the port
    // went away.
    auto waitInput = [&](Clock::time_point until) {
        const long left = sMsUntil(until);
        if (left < 0) return false;
        pollfd pfd{p.fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left + 1));
        if (ready < 0) return errno == EINTR;
        if (ready == 0) return false;
        if (!(pfd.revents & POLLIN)) gone = true;  // hang-up or error
        return !gone;
    };

    drain();
    if (ms == 0) return static_cast<ssize_t>(appended);
    // A reply cannot come before the request has crossed the line; at 115200
    // baud a 1 KiB packet alone needs about 90 ms. The window for it opens
    // then, and closes `ms` later.
    const auto now = Clock::now();
    const auto lineFree =
        std::max(now, std::min(p.lineFreeAt, now + std::chrono::milliseconds(kMaxLineWaitMs)));
    const auto queueDeadline = lineFree + std::chrono::milliseconds(kQueueWaitMs);
    auto windowEnd = lineFree + std::chrono::milliseconds(ms);
    while (!gone && appended < kMaxReplyBytes) {
        if (appended >= kReplyBytes) {
            // A whole reply is in: done once the line stays quiet, or the
            // window is over (a babbling line).
            const auto at = Clock::now();
            if (at >= windowEnd ||
                !waitInput(std::min(windowEnd, at + std::chrono::milliseconds(kReplyGapMs))))
                break;
        } else if (!waitInput(windowEnd)) {
            if (gone) break;
            // Output still queued (a slow or flow-held port) delays the reply.
            int queued = 0;
            const auto at = Clock::now();
            if (at >= queueDeadline || ioctl(p.fd, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
            windowEnd = at + std::chrono::milliseconds(ms + queued * 10L * 1000 / kBaud + 1);
            continue;
        }
        drain();
    }
    return static_cast<ssize_t>(appended);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& reply,
                                         unsigned int offset, unsigned int& word) {
    if (offset > 15 || reply.size() < (offset + 2) * 4) return false;
    zv::ByteReader r(reply.data(), reply.size());
    r.seek(offset + 4);  // after the security status
    const uint32_t value = r.u32le();
    if (!r.ok()) return false;
    word |= value;
    return true;
}
