// zvwatch: asks one module to stream an entity option and prints each value
// as it arrives, until enough values came, the time is up or the user
// interrupts; then it stops the stream. An example of value streaming.
//
// The values reach this program on the link's callback worker; the worker
// hands each line to the main thread through a queue and an eventfd, and the
// main thread waits on that and on a signalfd for SIGINT and SIGTERM, so the
// stream is always disabled before the program ends.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "Entity.h"
#include "Link.h"
#include "Module.h"
#include "aDefs.h"
#include "aError.h"
#include "aLinkSpec.h"

using Veltrina::Zentrovia::EntityClass;
using Veltrina::Zentrovia::Link;
using Veltrina::Zentrovia::Module;

namespace {

constexpr uint8_t kAnyOption = 0xFF;
// The main thread re-arms its wait at least this often.
constexpr int kWaitSliceMs = 1000;

// Writes the help text to the given stream; --help sends it to stdout and exits 0, while a refused
// command line prints only a short hint to stderr.
void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: zvwatch -d SERIAL --entity CMD:INDEX:OPTION [--count N] [--seconds S]\n"
                 "               [--usb | --tcpip | --shared] [--address A]\n"
                 "Asks the module with that serial number (hexadecimal, found by USB or TCP/IP\n"
                 "discovery as zvlist finds it) to stream the entity option, prints one line per\n"
                 "value as it arrives and disables the stream at the end:\n"
                 "  DEVICE_TIME CMD:INDEX:OPTION SUBINDEX VALUE\n"
                 "DEVICE_TIME is the sample's timestamp, VALUE is decimal (hexadecimal in\n"
                 "parentheses).\n"
                 "\n"
                 "  -d, --device SERIAL     module serial number, e.g. 40F5849A\n"
                 "  -e, --entity C:I:O      entity class code, entity index and option, decimal\n"
                 "                          or 0x hexadecimal; OPTION may be * for all options\n"
                 "                          (e.g. 3:0:27 is the system entity's temperature)\n"
                 "  -n, --count N           end after N values\n"
                 "  -s, --seconds S         end after S seconds (fractions allowed)\n"
                 "      --usb, --tcpip      look for the module on that transport only\n"
                 "                          (default: USB first, then TCP/IP)\n"
                 "      --shared            reach the module through a program that shares its\n"
                 "                          link (zvshare), found as zvlist --shared finds it\n"
                 "      --address A         module address to start from (default 2; the\n"
                 "                          module's own address is learnt when connecting)\n"
                 "  -h, --help              this text\n"
                 "\n"
                 "Without --count and --seconds it runs until SIGINT or SIGTERM. Exits 0 when\n"
                 "at least one value arrived and the stream was disabled again; 1 with a message\n"
                 "when the module cannot be reached, refuses the stream or sends no value; 2 for\n"
                 "a bad command line.\n");
}

// Signed text is refused up front because strtoul would turn "-1" into a huge value instead of
// failing. The whole text must be consumed and errno catches ERANGE. With base 0, decimal, 0x
// hexadecimal and leading-zero octal are all accepted, so "0x1F" gives 31.
bool parseNumber(const std::string& text, unsigned long max, unsigned long& value, int base = 0) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, base);
    return errno == 0 && end && *end == '\0' && value <= max;
}

// The option byte holds kAnyOption when the user wrote "*".
struct EntityOption {
    uint8_t command = 0, index = 0, option = 0;
};

// Needs exactly two colons. For "3:0:27", first is 1 and second is 3, so the parts are "3",
// text.substr(2, 1) = "0" and "27". The output fields are written only after all three parts
// parse, so e is unchanged when parsing fails.
bool parseEntity(const std::string& text, EntityOption& e) {
    const size_t first = text.find(':');
    // An npos first colon is carried into second, so the one check below rejects both zero and one
    // colon; the find after second rejects a third colon.
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos || text.find(':', second + 1) != std::string::npos)
        return false;
    unsigned long command = 0, index = 0, option = 0;
    // These ranges match the masks onStreamPacket applies when it prints: the index fits 5 bits
    // (0x1F) and the option 6 bits (0x3F).
    if (!parseNumber(text.substr(0, first), 255, command) ||
        !parseNumber(text.substr(first + 1, second - first - 1), 31, index))
        return false;
    const std::string optionText = text.substr(second + 1);
    // "*" becomes 0xFF, which lies outside the numbered option range 0-63, so it cannot be
    // mistaken for a real option.
    if (optionText == "*")
        option = kAnyOption;
    else if (!parseNumber(optionText, 63, option))
        return false;
    e.command = static_cast<uint8_t>(command);
    e.index = static_cast<uint8_t>(index);
    e.option = static_cast<uint8_t>(option);
    return true;
}

// usb and tcpip both start true, meaning "try both". --usb clears tcpip and --tcpip clears usb, so
// giving both leaves neither, and that is refused after the loop.
struct Options {
    uint32_t serial = 0;
    EntityOption entity;
    std::optional<unsigned long> count;
    std::optional<double> seconds;
    bool usb = true, tcpip = true, shared = false;
    uint8_t address = 2;
};

// 0: parsed; 1: --help shown; 2: refused (message printed).
int parseOptions(int argc, char** argv, Options& o) {
    // These flags are needed because the parsed values cannot show that an option was given: 0:0:0
    // is a valid entity.
    bool haveSerial = false, haveEntity = false;
    // Prints the message and a hint, then returns 2, so each refusal can be written as return
    // fail(...).
    auto fail = [](const std::string& message) {
        std::fprintf(stderr, "zvwatch: %s\n", message.c_str());
        std::fprintf(stderr, "Try 'zvwatch --help'.\n");
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument by advancing the loop's own i, so a value is never parsed again
        // as an option. It returns false when the option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 1;
        } else if (arg == "-d" || arg == "--device") {
            unsigned long serial = 0;
            if (!value(v)) return fail("option '" + arg + "' needs a serial number");
            // The prefix is stripped before the 8-digit length check. Otherwise "0x40F5849A",
            // which is 10 characters, would be refused even though base 16 would accept it.
            if (v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0) v = v.substr(2);
            if (v.size() > 8 || !parseNumber(v, 0xFFFFFFFFul, serial, 16) || serial == 0)
                return fail("'" + v + "' is not a serial number (up to 8 hexadecimal digits)");
            o.serial = static_cast<uint32_t>(serial);
            haveSerial = true;
        } else if (arg == "-e" || arg == "--entity") {
            if (!value(v)) return fail("option '" + arg + "' needs CMD:INDEX:OPTION");
            if (!parseEntity(v, o.entity))
                return fail("'" + v +
                            "' is not CMD:INDEX:OPTION (command 0-255, index 0-31, option "
                            "0-63 or *)");
            haveEntity = true;
        } else if (arg == "-n" || arg == "--count") {
            unsigned long n = 0;
            // Base 10 here, so "010" means ten rather than octal eight. Zero and values above one
            // billion are refused.
            if (!value(v) || !parseNumber(v, 1000000000ul, n, 10) || n == 0)
                return fail("--count takes a number of values from 1");
            o.count = n;
        } else if (arg == "-s" || arg == "--seconds") {
            char* end = nullptr;
            if (!value(v)) return fail("--seconds takes a number of seconds");
            // The empty string leaves s at 0, and !(s > 0) also rejects NaN as well as zero and
            // negative values. The upper limit is one year of seconds.
            const double s = std::strtod(v.c_str(), &end);
            if (!end || *end != '\0' || !(s > 0) || s > 86400 * 365)
                return fail("--seconds takes a positive number of seconds");
            o.seconds = s;
        } else if (arg == "--usb") {
            o.tcpip = false;
        } else if (arg == "--tcpip") {
            o.usb = false;
        } else if (arg == "--shared") {
            o.shared = true;
        } else if (arg == "--address") {
            unsigned long a = 0;
            if (!value(v) || !parseNumber(v, 254, a) || a == 0 || (a & 1))
                return fail("--address takes an even module address from 2 to 254");
            o.address = static_cast<uint8_t>(a);
        } else {
            return fail("unknown option '" + arg + "'");
        }
    }
    // The order of these checks matters. For example, --shared together with --usb leaves tcpip
    // false, so it fails here. After a shared link passes, both direct transports are cleared so
    // that connectModule tries only the shared link.
    if (!o.usb && !o.tcpip) return fail("--usb and --tcpip exclude each other");
    if (o.shared && !(o.usb && o.tcpip)) return fail("--shared excludes --usb and --tcpip");
    if (o.shared) o.usb = o.tcpip = false;
    // Missing required options are reported only after every argument has parsed, so an earlier
    // bad option is named first.
    if (!haveSerial) return fail("no module given (-d SERIAL)");
    if (!haveEntity) return fail("no entity option given (--entity CMD:INDEX:OPTION)");
    return 0;
}

// Lines formatted on the callback worker, printed by the main thread.
struct Arrivals {
    // Guards lines. The worker holds it only while pushing a line and the main thread only while
    // swapping the queue out, so neither holds it while doing I/O.
    std::mutex lock;
    std::deque<std::string> lines;
    // Each queued line adds 1 to this counter, which wakes the main thread's poll.
    int wake = -1;  // eventfd
};

// The stream callback. reference is the Arrivals that main registered, and the function returns
// true for every packet, skipped or not.
bool onStreamPacket(const aPacket* packet, void* reference) {
    auto* arrivals = static_cast<Arrivals*>(reference);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    // Packets of multi-packet values are no single value to print.
    if (Link::getStreamSample(packet, &timestamp, &value, &subindex) != aErrNone) return true;
    char line[128];
    // Command, index and option are taken from the packet bytes, masked to their parse ranges. A
    // sample of 300 from subindex 0 of 3:0:27 prints as "TIMESTAMP 3:0:27 0 300 (0x0000012C)".
    std::snprintf(line, sizeof line, "%" PRIu64 " %u:%u:%u %u %" PRIu32 " (0x%08" PRIX32 ")",
                  timestamp, packet->data[0], packet->data[2] & 0x1Fu, packet->data[1] & 0x3Fu,
                  subindex, value, value);
    {
        std::lock_guard<std::mutex> hold(arrivals->lock);
        arrivals->lines.emplace_back(line);
    }
    // An eventfd write must be exactly 8 bytes, holding the amount to add to the counter.
    const uint64_t one = 1;
    if (write(arrivals->wake, &one, sizeof one) < 0) {
        // The counter cannot overflow at one per value; nothing to do.
    }
    return true;
}

// Tries one transport after another and leaves in how the name of the last one tried, which is the
// one the error messages report. A shared link tries only the shared transport. Otherwise USB goes
// first, and TCP/IP is tried only if USB failed or was not selected. err starts as aErrNotFound
// for the case where nothing is tried.
aErr connectModule(Module& module, const Options& o, const char** how) {
    aEtherConfig config{};
    // The current configuration is read first, so only the fields set below change.
    module.getConfig(&config);
    config.enabled = o.shared ? 1 : 0;  // a direct link of our own unless shared
    config.fallback = 0;
    module.setConfig(config);
    aErr err = aErrNotFound;
    if (o.shared) {
        *how = "shared";
        err = module.connect(AETHER, o.serial);
    }
    if (o.usb) {
        *how = "USB";
        err = module.connect(USB, o.serial);
    }
    if (err != aErrNone && o.tcpip) {
        *how = "TCP/IP";
        err = module.connect(TCPIP, o.serial);
    }
    return err;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int parsed = parseOptions(argc, argv, o);
    // 1 means the help text was printed, which counts as success.
    if (parsed == 1) return 0;
    if (parsed != 0) return 2;

    // Signals are taken through a descriptor: the wait below sees them, and
    // no thread of the library is interrupted by them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the module is created, so threads started later inherit the mask and the
    // signals stay pending for signalfd instead of being delivered to a thread.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader that goes away (zvwatch ... | head) ends the watch like the
    // count would, with the stream disabled, instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    Arrivals arrivals;
    // Non-blocking, so reading it never stalls the loop even when the counter is already zero.
    arrivals.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd < 0 || arrivals.wake < 0) {
        std::fprintf(stderr, "zvwatch: cannot set up event descriptors: %s\n",
                     std::strerror(errno));
        return 1;
    }

    // The address given here is only a starting value; connecting learns the module's own address.
    Module module(o.address, static_cast<uint8_t>(0));
    const char* how = "";
    aErr err = connectModule(module, o, &how);
    if (err != aErrNone) {
        // The wording follows the transport flags that connectModule used.
        std::fprintf(stderr, "zvwatch: cannot reach module %08X%s: %s\n", o.serial,
                     o.shared           ? " through a shared link"
                     : o.usb && o.tcpip ? " by USB or TCP/IP"
                     : o.usb            ? " by USB"
                                        : " by TCP/IP",
                     aError_GetErrorDescription(err));
        return 1;
    }
    // The text is fixed once here, for the log messages. The longest form, "255:31:63", fits
    // easily.
    char entityText[32];
    if (o.entity.option == kAnyOption)
        std::snprintf(entityText, sizeof entityText, "%u:%u:*", o.entity.command, o.entity.index);
    else
        std::snprintf(entityText, sizeof entityText, "%u:%u:%u", o.entity.command, o.entity.index,
                      o.entity.option);

    // Interrupted while looking for the module: nothing to start or stop.
    pollfd early = {signalFd, POLLIN, 0};
    // A zero timeout only checks whether SIGINT or SIGTERM arrived while connecting, without
    // waiting.
    if (poll(&early, 1, 0) > 0) {
        module.disconnect();
        std::fprintf(stderr, "zvwatch: interrupted before streaming started\n");
        return 1;
    }

    EntityClass entity;
    entity.init(&module, o.entity.command, o.entity.index);
    // Enables the stream and hands &arrivals to onStreamPacket. arrivals lives on main's stack, so
    // the stream is disabled before main returns on every path after this call succeeds.
    err = entity.registerOptionCallback(o.entity.option, true, onStreamPacket, &arrivals);
    if (err != aErrNone) {
        std::fprintf(stderr, "zvwatch: module %08X (%s) did not start streaming %s: %s\n", o.serial,
                     how, entityText, aError_GetErrorDescription(err));
        module.disconnect();
        return 1;
    }
    std::fprintf(stderr, "zvwatch: streaming %s from module %08X (%s)\n", entityText, o.serial,
                 how);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    // Converted from fractional seconds to the clock's own ticks, measured from start.
    if (o.seconds)
        deadline = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(*o.seconds));
    unsigned long received = 0;
    bool interrupted = false;
    bool linkLost = false;
    bool outputClosed = false;
    // Ends on a signal, a lost link, a closed output or enough values. An expired deadline or a
    // poll error breaks out instead; every way out reaches the disable call below.
    while (!interrupted && !linkLost && !outputClosed && (!o.count || received < *o.count)) {
        // Without data the poll still wakes once a second, so isConnected is checked at least that
        // often.
        int waitMs = kWaitSliceMs;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) break;
            // The extra millisecond makes up for truncation. With 600.7 ms left, left is 600 and
            // the wait is 601 ms, so the next pass sees the deadline as passed instead of spinning
            // just before it.
            if (left.count() < waitMs) waitMs = static_cast<int>(left.count()) + 1;
        }
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {arrivals.wake, POLLIN, 0}};
        // EINTR simply goes round the loop again. Any other poll failure ends the watch like an
        // expired deadline does.
        if (poll(fds, 2, waitMs) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            // Reading consumes the pending signal. Lines already queued are still printed on this
            // pass before the loop ends.
            if (read(signalFd, &info, sizeof info) > 0) interrupted = true;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t n = 0;
            // Reading resets the counter to zero. The queue is drained below whether or not this
            // descriptor was ready.
            if (read(arrivals.wake, &n, sizeof n) < 0) {
                // Another read took the count; the lines are still queued.
            }
        }
        std::deque<std::string> lines;
        {
            std::lock_guard<std::mutex> hold(arrivals.lock);
            // Swapping under the lock and printing outside it keeps the worker from waiting on
            // stdout. A line queued after the swap has its own eventfd write, which wakes the next
            // poll.
            lines.swap(arrivals.lines);
        }
        for (const std::string& line : lines) {
            // Lines past the count are dropped, so exactly count values are printed.
            if (o.count && received >= *o.count) break;
            std::printf("%s\n", line.c_str());
            ++received;
        }
        // With SIGPIPE ignored, a vanished reader shows up here as a failed flush or a stream
        // error.
        outputClosed = std::fflush(stdout) != 0 || std::ferror(stdout);
        linkLost = !module.isConnected();
    }

    // Disables the stream before disconnecting, whatever ended the loop. Its result is reported
    // only if the link held and at least one value arrived.
    const aErr stopped = entity.registerOptionCallback(o.entity.option, false, {}, nullptr);
    module.disconnect();
    // Exit checks run in order: lost link, then no values, then a refused stop. Only when all pass
    // does the program exit 0.
    if (linkLost) {
        std::fprintf(stderr, "zvwatch: the link to module %08X was lost after %lu values\n",
                     o.serial, received);
        return 1;
    }
    if (received == 0) {
        // Measured from start, so the report covers the whole streaming time.
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        std::fprintf(stderr, "zvwatch: no values of %s arrived from module %08X within %.1f s\n",
                     entityText, o.serial, waited);
        return 1;
    }
    if (stopped != aErrNone) {
        std::fprintf(stderr, "zvwatch: module %08X did not stop streaming %s: %s\n", o.serial,
                     entityText, aError_GetErrorDescription(stopped));
        return 1;
    }
    std::fprintf(stderr, "zvwatch: %lu values%s\n", received,
                 interrupted    ? " (interrupted)"
                 : outputClosed ? " (output closed)"
                                : "");
    return 0;
}
