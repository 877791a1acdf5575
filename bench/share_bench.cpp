// Link-sharing benchmark: echo round trips per second to one simulated
// module (zvsim over TCP), directly and through a link-sharing server with
// one and with four clients, measured side by side in each run.
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aDefs.h"
#include "aLink.h"

// The process environment, passed on unchanged to the spawned simulator.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = 0x0100007F;  // network order
constexpr uint32_t kSerial = 0x5EA5E000;
constexpr uint8_t kAddress = 2;

// Matches any packet. Each link has at most one request outstanding, so the first packet to arrive
// is taken as its answer.
bool sAny(const aPacket*, void*) {
    return true;
}

// Round trips on one link until the deadline; -1 when one goes unanswered.
long sEchoUntil(int32_t link, Clock::time_point deadline, uint8_t tag) {
    // One request is reused for every round trip. Its data are the echo command, the caller's tag
    // and the low byte of count, which wraps after 255.
    long count = 0;
    aPacket request{};
    while (Clock::now() < deadline) {
        const uint8_t data[] = {cmdECHO, tag, static_cast<uint8_t>(count)};
        aPacket_Fill(&request, kAddress, sizeof data, data);
        // Returns -1 when the put fails or no packet arrives within 2000 ms. A deadline that has
        // already passed gives 0.
        if (aLink_PutPacket(link, &request) != aErrNone) return -1;
        aPacket* answer = aLink_AwaitFirst(link, sAny, nullptr, 2000);
        if (!answer) return -1;
        aPacket_Destroy(&answer);
        ++count;
    }
    return count;
}

// Round trips per second of `clients` links of the server, all at once.
double sShared(uint16_t port, int clients, double seconds) {
    // A client link that cannot be created stays 0 in the list, and its thread then reports a
    // failure.
    std::vector<int32_t> links;
    for (int i = 0; i < clients; ++i) links.push_back(aLink_CreateClient(kLoopback, port, 0));
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    // All threads share one deadline, so the clients run concurrently over the same window.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            const long n = links[i] ? sEchoUntil(links[i], deadline, static_cast<uint8_t>(i)) : -1;
            if (n < 0) failed = true;
            total += n < 0 ? 0 : n;
        });
    }
    for (auto& t : threads) t.join();
    for (int32_t& link : links) aLink_Destroy(&link);
    // The sum over all clients is divided by the nominal time. For example, four clients with 5000
    // round trips each in 1 s give 20000. Any failure turns the whole result into -1.
    return failed ? -1 : static_cast<double>(total) / seconds;
}

// Takes the middle element after sorting; for an even count it takes the upper of the two middles,
// e.g. {1, 2, 3, 4} gives 3.
double sMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A pid of -1 or a port of 0 means the simulator did not start or did not report a TCP port.
struct Sim {
    pid_t pid = -1;
    uint16_t port = 0;
};

Sim sStartSim(const char* zvsim) {
    Sim sim;
    int out[2];
    if (pipe(out) != 0) return sim;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes into the pipe, and the child does not keep the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char serial[64];
    // The module option carries kSerial, the same serial that aLink_CreateTCPIP opens later, and
    // asks for TCP.
    std::snprintf(serial, sizeof serial, "serial=%08X,tcp,multicast=0,hb-ms=0", kSerial);
    const char* argv[] = {zvsim, "--module", serial, nullptr};
    if (posix_spawn(&sim.pid, zvsim, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        sim.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets fgets reach end of file if the simulator exits before
    // printing "started".
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    // Lines are read until "started". A "ready tcp" line before it gives the port, taken after its
    // last colon.
    while (lines && sim.pid > 0 && std::fgets(line, sizeof line, lines)) {
        if (std::strncmp(line, "ready tcp", 9) == 0) {
            const char* colon = std::strrchr(line, ':');
            sim.port = colon ? static_cast<uint16_t>(std::atoi(colon + 1)) : 0;
        }
        if (std::strncmp(line, "started", 7) == 0) break;
    }
    // The rest of its output goes nowhere; the pipe stays open until it ends.
    return sim;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    double seconds = 1.0;
    const char* zvsim = ZVSIM_BIN;
    // Every argument must be a known option followed by its value; anything else prints usage and
    // exits with 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--zvsim") == 0 && i + 1 < argc) {
            zvsim = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_share [--runs N] [--seconds S] [--zvsim PATH]\n");
            return 2;
        }
    }
    if (runs < 1 || seconds <= 0) {
        std::fprintf(stderr, "bench_share: --runs and --seconds must be positive\n");
        return 2;
    }
    const Sim sim = sStartSim(zvsim);
    if (sim.pid <= 0 || sim.port == 0) {
        std::fprintf(stderr, "bench_share: cannot start %s\n", zvsim);
        return 1;
    }
    int status = 0;
    std::vector<double> direct, one, four, ratioOne, ratioFour;
    std::printf("%-4s %12s %12s %12s %9s %10s\n", "run", "direct rt/s", "1 client", "4 clients",
                "1/direct", "4/1");
    // Each run opens a fresh direct link, measures it alone, and then shares it for the one-client
    // and four-client measurements. This keeps the three rates close together in time.
    for (int run = 1; run <= runs && status == 0; ++run) {
        int32_t link = aLink_CreateTCPIP(kSerial, kLoopback, sim.port);
        if (!link) {
            std::fprintf(stderr, "bench_share: cannot open the module\n");
            status = 1;
            break;
        }
        // Round trips divided by seconds. A failed exchange gives -1/seconds, which is caught
        // below along with the other non-positive results.
        const double d = sEchoUntil(link,
                                    Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(seconds)),
                                    0x44) /
                         seconds;
        uint16_t port = 0;
        uint32_t networkInterface = kLoopback;
        // The direct link from now on serves the clients (and holds one use).
        int32_t served = aLink_CreateServer(link, &port, &networkInterface, true);
        // Both shared measurements go through the same server, one after the other.
        const double s1 = served ? sShared(port, 1, seconds) : -1;
        const double s4 = served ? sShared(port, 4, seconds) : -1;
        if (served)
            aLink_Destroy(&served);  // also releases the direct link
        else
            aLink_Destroy(&link);
        // A zero or negative rate means an unanswered round trip, a client link that could not be
        // created, or a server that could not be made.
        if (d <= 0 || s1 <= 0 || s4 <= 0) {
            std::fprintf(stderr, "bench_share: round trips went unanswered\n");
            status = 1;
            break;
        }
        direct.push_back(d);
        one.push_back(s1);
        four.push_back(s4);
        // ratioOne compares sharing with the direct link; ratioFour compares four concurrent
        // clients with one.
        ratioOne.push_back(s1 / d);
        ratioFour.push_back(s4 / s1);
        std::printf("%-4d %12.0f %12.0f %12.0f %9.2f %10.2f\n", run, d, s1, s4, s1 / d, s4 / s1);
    }
    // The simulator is stopped whether or not the runs succeeded.
    kill(sim.pid, SIGTERM);
    waitpid(sim.pid, nullptr, 0);
    if (status != 0) return status;
    // These are medians of the per-run ratios, not ratios of the medians.
    const double r1 = sMedian(ratioOne), r4 = sMedian(ratioFour);
    std::printf("medians of %d runs of %.1f s per path:\n", runs, seconds);
    std::printf("direct round trips/s:              %.0f\n", sMedian(direct));
    std::printf("shared, 1 client, round trips/s:   %.0f\n", sMedian(one));
    std::printf("shared, 4 clients, round trips/s:  %.0f\n", sMedian(four));
    std::printf("1 client / direct:                 %.2f (goal >= 0.50: %s)\n", r1,
                r1 >= 0.5 ? "met" : "missed");
    std::printf("4 clients / 1 client:              %.2f (goal >= 1.00: %s)\n", r4,
                r4 >= 1.0 ? "met" : "missed");
    // Missed goals are only printed; the exit status is 0 once every run has completed.
    return 0;
}
