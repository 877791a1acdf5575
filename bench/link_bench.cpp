// Link benchmark: request/response round trips per second through a TCPIP
// link to an echoing module on loopback, beside a plain blocking socket
// client doing the same exchange (the floor), the voluntary context switches
// each round trip costs on the client side, and the CPU time an idle
// connected link costs. Several runs; the medians are printed with the goals.
//
// The echoing module runs in a forked child process, so getrusage() of this
// process counts the client side only: RUSAGE_SELF for the link (the calling
// thread and every thread the link starts, ended ones included), RUSAGE_THREAD
// for the floor (the calling thread alone).
//
// Usage: bench_link [--runs N] [--seconds N] [--idle-seconds N]
// (--runs: default 5; --seconds: measuring time of each path in each run,
// default 2; --idle-seconds: 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aBytes.h"
#include "aLink.h"
#include "aPacket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kModule = 0x06;
constexpr uint8_t kRequestData = 8;  // data bytes per request
constexpr size_t kFrameSize = kRequestData + 2;
constexpr int kSlices = 20;  // alternating link and floor measuring slices per run

// ---- the module on the far side ----

bool sReadFully(int fd, uint8_t* data, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, data + got, length - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool sWriteFully(int fd, const uint8_t* data, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void sNoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Answers like a module: echoes every frame to its own address, answers an
// address echo with an empty frame, ignores force-route frames.
void sServeModule(int fd) {
    sNoDelay(fd);
    for (;;) {
        uint8_t header[2];
        if (!sReadFully(fd, header, sizeof header)) break;
        zv::ByteReader in(header, sizeof header);
        const uint8_t address = in.u8();
        const uint8_t length = in.u8();
        uint8_t frame[aPACKET_MAX_FRAME];
        zv::ByteWriter out(frame, sizeof frame);
        out.u8(address);
        out.u8(length);
        if (length > aPACKET_MAX_DATA) break;
        uint8_t data[aPACKET_MAX_DATA];
        if (!sReadFully(fd, data, length)) break;
        out.bytes(data, length);
        bool ok = true;
        if (address == 0xAD) {
            const uint8_t answer[] = {kModule, 0};
            ok = sWriteFully(fd, answer, sizeof answer);
        } else if ((address & 1) == 0) {
            ok = sWriteFully(fd, frame, out.position());
        }
        if (!ok) break;
    }
    ::close(fd);
}

// Serves module connections until the parent closes its end of `alive`.
[[noreturn]] void sServeModules(int listener, int alive) {
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {alive, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);
        }
        if (p[1].revents) ::_exit(0);
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) std::thread(sServeModule, fd).detach();
    }
}

// The module in its own process; it ends when this process lets it go or ends.
class ModuleProcess {
  public:
    // Call before any thread is started: the child is a copy of this process.
    bool start() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        int alive[2];
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            ::pipe(alive) != 0) {
            std::perror("bench_link: module listener");
            return false;
        }
        port_ = ntohs(address.sin_port);
        pid_ = ::fork();
        if (pid_ < 0) {
            std::perror("bench_link: fork");
            return false;
        }
        if (pid_ == 0) {
            ::close(alive[1]);
            sServeModules(listener, alive[0]);
        }
        ::close(alive[0]);
        ::close(listener);
        alive_ = alive[1];
        return true;
    }
    ~ModuleProcess() {
        if (pid_ <= 0) return;
        ::close(alive_);
        ::waitpid(pid_, nullptr, 0);
    }
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int alive_ = -1;
    uint16_t port_ = 0;
};

// ---- measurements ----

void sFillRequest(uint8_t* data, uint32_t sequence) {
    zv::ByteWriter out(data, kRequestData);
    out.u8(0x17);  // echo test command
    out.u32be(sequence);
    out.zeros(kRequestData - 5);
}

bool sIsAnswerTo(const aPacket* packet, void* ref) {
    zv::ByteReader in(packet->data, packet->length);
    in.u8();
    const uint32_t sequence = in.u32be();
    return in.ok() && packet->address == kModule && sequence == *static_cast<const uint32_t*>(ref);
}

long sVoluntarySwitches(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_nvcsw;
}

// Round trips done, time taken and voluntary context switches made by the
// measuring slices of one path.
struct Tally {
    double count = 0;
    double seconds = 0;
    double switches = 0;
    void add(double n, Clock::time_point start, long switchesDuring) {
        count += n;
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        switches += static_cast<double>(switchesDuring);
    }
    double rate() const { return seconds > 0 ? count / seconds : 0; }
    double switchesPerRoundTrip() const { return count > 0 ? switches / count : 0; }
};

bool sLinkRoundTrips(int32_t link, double seconds, Tally& tally) {
    static uint32_t sequence = 0;
    uint32_t done = 0;
    const long switches = sVoluntarySwitches(RUSAGE_SELF);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint8_t data[kRequestData];
    for (; Clock::now() < end; ++done) {
        sFillRequest(data, ++sequence);
        aPacket* request = aPacket_CreateWithData(kModule, kRequestData, data);
        aLink_PutPacket(link, request);
        aPacket_Destroy(&request);
        aPacket* answer = aLink_AwaitFirst(link, sIsAnswerTo, &sequence, 1000);
        if (!answer) {
            std::fprintf(stderr, "bench_link: no answer from the link\n");
            return false;
        }
        aPacket_Destroy(&answer);
    }
    tally.add(done, start, sVoluntarySwitches(RUSAGE_SELF) - switches);
    return true;
}

int sConnectFloor(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bench_link: connect");
        ::close(fd);
        return -1;
    }
    sNoDelay(fd);
    return fd;
}

// The floor: the same exchange from one thread over a blocking socket.
bool sSocketRoundTrips(int fd, double seconds, Tally& tally) {
    static uint32_t sequence = 0;
    uint32_t done = 0;
    const long switches = sVoluntarySwitches(RUSAGE_THREAD);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint8_t frame[kFrameSize];
    uint8_t answer[kFrameSize];
    for (; Clock::now() < end; ++done) {
        zv::ByteWriter out(frame, sizeof frame);
        out.u8(kModule);
        out.u8(kRequestData);
        uint8_t data[kRequestData];
        sFillRequest(data, ++sequence);
        out.bytes(data, sizeof data);
        if (!sWriteFully(fd, frame, sizeof frame) || !sReadFully(fd, answer, sizeof answer)) {
            std::fprintf(stderr, "bench_link: socket exchange failed\n");
            return false;
        }
    }
    tally.add(done, start, sVoluntarySwitches(RUSAGE_THREAD) - switches);
    return true;
}

double sCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double sMedian(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

const char* sVerdict(bool met) {
    return met ? "met" : "NOT met";
}

double sArgument(int argc, char** argv, const char* name, double fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = static_cast<int>(sArgument(argc, argv, "--runs", 5));
    const double seconds = sArgument(argc, argv, "--seconds", 2);
    const double idleSeconds = sArgument(argc, argv, "--idle-seconds", 5);
    if (runs < 1 || seconds <= 0 || idleSeconds <= 0) {
        std::fprintf(stderr, "usage: bench_link [--runs N] [--seconds N] [--idle-seconds N]\n");
        return 2;
    }
    ModuleProcess module;
    if (!module.start()) return 1;
    int32_t link = aLink_CreateTCPIP(0xBE0C0001, htonl(INADDR_LOOPBACK), module.port());
    if (link == 0) {
        std::fprintf(stderr, "bench_link: cannot create the link\n");
        return 1;
    }

    const int floorFd = sConnectFloor(module.port());
    if (floorFd < 0) return 1;

    // Each run is made of short alternating slices, so both paths see the
    // same load from whatever else the machine runs; the first pair only
    // warms up.
    Tally warmUp;
    bool ok = sLinkRoundTrips(link, 0.1, warmUp) && sSocketRoundTrips(floorFd, 0.1, warmUp);
    std::vector<double> linkRates, floorRates, ratios, linkSwitches, floorSwitches;
    std::printf("%-4s %12s %12s %7s %11s %11s\n", "run", "link rt/s", "floor rt/s", "ratio",
                "link cs/rt", "floor cs/rt");
    for (int run = 1; ok && run <= runs; ++run) {
        Tally viaLink, floor;
        const double slice = seconds / kSlices;
        for (int i = 0; ok && i < kSlices; ++i) {
            ok = sLinkRoundTrips(link, slice, viaLink) && sSocketRoundTrips(floorFd, slice, floor);
        }
        if (!ok) break;
        linkRates.push_back(viaLink.rate());
        floorRates.push_back(floor.rate());
        ratios.push_back(floor.rate() > 0 ? viaLink.rate() / floor.rate() : 0);
        linkSwitches.push_back(viaLink.switchesPerRoundTrip());
        floorSwitches.push_back(floor.switchesPerRoundTrip());
        std::printf("%-4d %12.0f %12.0f %7.2f %11.2f %11.2f\n", run, linkRates.back(),
                    floorRates.back(), ratios.back(), linkSwitches.back(), floorSwitches.back());
    }
    ::close(floorFd);

    const double cpuBefore = sCpuSeconds();
    const long switchesBefore = sVoluntarySwitches(RUSAGE_SELF);
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double idleWall = std::chrono::duration<double>(Clock::now() - idleStart).count();
    const double idleCpu = sCpuSeconds() - cpuBefore;
    const double idleWakeups = (sVoluntarySwitches(RUSAGE_SELF) - switchesBefore) / idleWall;
    const bool stillRunning = aLink_GetStatus(link) == kLinkRunning;
    aLink_Destroy(&link);

    const double ratio = sMedian(ratios);
    const double switches = sMedian(linkSwitches);
    const double idlePercent = 100.0 * idleCpu / idleWall;
    std::printf("medians of %zu runs of %.1f s per path:\n", ratios.size(), seconds);
    std::printf("link round trips/s:                %.0f\n", sMedian(linkRates));
    std::printf("socket floor round trips/s:        %.0f\n", sMedian(floorRates));
    std::printf("link/floor ratio:                  %.2f (goal >= 0.80: %s)\n", ratio,
                sVerdict(ratio >= 0.8));
    std::printf("link context switches/round trip:  %.2f (goal <= 1.20: %s)\n", switches,
                sVerdict(switches <= 1.2));
    std::printf("floor context switches/round trip: %.2f\n", sMedian(floorSwitches));
    std::printf(
        "idle link CPU over %.0f s:           %.3f%% of a core (goal < 1%%: %s), "
        "%.1f wake-ups/s%s\n",
        idleWall, idlePercent, sVerdict(idlePercent < 1), idleWakeups,
        stillRunning ? "" : " [link was not running]");
    return ok && stillRunning ? 0 : 1;
}
