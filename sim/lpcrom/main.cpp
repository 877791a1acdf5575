// zvlpcrom: a simulated LPC17xx ISP boot ROM on a pseudo-terminal.
//
// Standard output carries only machine-readable lines:
//   ready lpc PATH      serving; PATH is the terminal (e.g. /dev/pts/7)
//   report FILE         the report was written after SIGUSR1
//   cut N               the terminal was closed after N bytes (--cut-after)
//   faults off          SIGUSR2 turned every fault off
// Diagnostics go to standard error. SIGTERM or SIGINT ends the run (the
// report is written first), SIGUSR1 writes the report, SIGUSR2 turns the
// faults off, SIGHUP power-cycles the part (back to auto-baud; flash and
// RAM kept).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "isp_rom.h"
#include "pty.h"

namespace {

// Printed for --help and after any rejected option.
const char kUsage[] =
    "usage: zvlpcrom [options]\n"
    "  --link PATH        also reach the terminal through the symlink PATH\n"
    "  --uid W0,W1,W2,W3  the unique identifier \"N\" answers (hexadecimal words)\n"
    "  --part HEX         the part identifier \"J\" answers (default 26013F37)\n"
    "  --fill HEX         the flash byte before any erase (default FF)\n"
    "  --report FILE      JSON report on exit and on SIGUSR1\n"
    "  --baud RATE        the line rate for --paced (default 115200)\n"
    "  --paced            send each byte no faster than 10/RATE seconds\n"
    "  --latency MS       hold every answer MS milliseconds, as a USB serial adapter does\n"
    "faults:\n"
    "  --resend N[,N...]  answer RESEND to these write checksums (counted from 1)\n"
    "  --silent           never answer\n"
    "  --garbage          answer noise\n"
    "  --garbage-after N  answer noise once N bytes were received\n"
    "  --refuse C=S[,...] answer command letter C with status S\n"
    "  --empty-reads      R sends lines without data and matching checksums, forever\n"
    "  --cut-after N      close the terminal after N bytes received\n"
    "  --corrupt-at N[,N...]\n"
    "                     damage these bytes from the host (counted from 1 over the\n"
    "                     run) before the ROM reads them: bit 0x20 flips, as on a\n"
    "                     noisy line; the report counts them under \"corrupted\"\n"
    "  --corrupt-sent-at N[,N...]\n"
    "                     damage these bytes the ROM sends (counted from 1), the\n"
    "                     same way; counted under \"corrupted\" and \"corruptedSent\"\n"
    "signals: TERM or INT end the run, USR1 writes the report, USR2 turns the faults off,\n"
    "HUP resets the part\n";

// rom is handed to IspRom as it stands; the remaining fields drive the terminal side in Server. A
// cutAfter of -1 means no cut.
struct Options {
    lpcrom::RomConfig rom;
    std::string link, report;
    uint32_t baud = 115200;
    bool paced = false;
    uint32_t latencyMs = 0;
    long long cutAfter = -1;
    std::set<uint64_t> corruptAt, corruptSentAt;  // byte numbers, from 1
};

bool parseHex(const std::string& text, uint32_t& value) {
    // One to eight hex digits, with no sign or 0x prefix, so the value fits 32 bits and stoul
    // cannot throw.
    if (text.empty() || text.size() > 8) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    value = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
    return true;
}

bool parseDecimal(const std::string& text, unsigned long long max, unsigned long long& value) {
    // Twelve digits at most keeps stoull clear of overflow; the value must also not exceed max, so
    // "300" with max 255 fails.
    if (text.empty() || text.size() > 12) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::stoull(text);
    return value <= max;
}

// Splits at every comma and keeps empty pieces: "a,,b" gives three words, and "" gives one empty
// word, which every caller's parser rejects.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// Sets the message and returns false, so callers can report and return in one statement.
bool fail(std::string& error, const std::string& text) {
    error = text;
    return false;
}

// "N[,N...]", each from 1.
bool parseByteNumbers(const std::string& text, std::set<uint64_t>& out) {
    for (const std::string& w : split(text)) {
        unsigned long long n = 0;
        // Zero is refused because byte numbers count from 1.
        if (!parseDecimal(w, 1ull << 40, n) || n == 0) return false;
        out.insert(n);
    }
    return true;
}

bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as this option's value. A missing value sets the error itself,
        // which is why some branches return false without calling fail.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        unsigned long long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--silent") {
            o.rom.silent = true;
        } else if (arg == "--garbage") {
            // Noise from the very first byte, the same as --garbage-after 0.
            o.rom.garbageAfter = 0;
        } else if (arg == "--garbage-after") {
            if (!value(v) || !parseDecimal(v, 1ull << 40, n))
                return fail(error, "bad --garbage-after");
            o.rom.garbageAfter = n;
        } else if (arg == "--empty-reads") {
            o.rom.emptyReads = true;
        } else if (arg == "--refuse") {
            if (!value(v)) return false;
            for (const std::string& w : split(v)) {
                // Each item is one letter, '=', and a status from 0 to 255, e.g. "W=19". A letter
                // given twice keeps its last status.
                if (w.size() < 3 || w[1] != '=' || !parseDecimal(w.substr(2), 255, n))
                    return fail(error, "bad --refuse " + w);
                o.rom.refuse[w[0]] = static_cast<unsigned>(n);
            }
        } else if (arg == "--paced") {
            o.paced = true;
        } else if (arg == "--latency") {
            if (!value(v) || !parseDecimal(v, 10000, n)) return fail(error, "bad --latency");
            o.latencyMs = static_cast<uint32_t>(n);
        } else if (arg == "--link") {
            if (!value(o.link)) return false;
        } else if (arg == "--report") {
            if (!value(o.report)) return false;
        } else if (arg == "--uid") {
            if (!value(v)) return false;
            const std::vector<std::string> words = split(v);
            // Exactly four comma-separated words are required; each word fills one uid slot in
            // order.
            if (words.size() != 4) return fail(error, "--uid takes four words");
            for (int w = 0; w < 4; ++w)
                if (!parseHex(words[w], o.rom.uid[w]))
                    return fail(error, "bad --uid word " + words[w]);
        } else if (arg == "--part") {
            if (!value(v) || !parseHex(v, o.rom.partId)) return fail(error, "bad --part");
        } else if (arg == "--fill") {
            uint32_t fill = 0;
            // parseHex allows up to eight digits, so the one-byte range is checked here.
            if (!value(v) || !parseHex(v, fill) || fill > 0xFF) return fail(error, "bad --fill");
            o.rom.flashFill = static_cast<uint8_t>(fill);
        } else if (arg == "--baud") {
            // Refusing rates below 300 also keeps the 10'000'000 / baud in send() from dividing by
            // zero.
            if (!value(v) || !parseDecimal(v, 4000000, n) || n < 300)
                return fail(error, "bad --baud");
            o.baud = static_cast<uint32_t>(n);
        } else if (arg == "--resend") {
            if (!value(v)) return false;
            for (const std::string& w : split(v)) {
                if (!parseDecimal(w, 1u << 30, n) || n == 0) return fail(error, "bad --resend");
                o.rom.resendAt.insert(n);
            }
        } else if (arg == "--corrupt-at") {
            if (!value(v) || !parseByteNumbers(v, o.corruptAt))
                return fail(error, "bad --corrupt-at");
        } else if (arg == "--corrupt-sent-at") {
            if (!value(v) || !parseByteNumbers(v, o.corruptSentAt))
                return fail(error, "bad --corrupt-sent-at");
        } else if (arg == "--cut-after") {
            if (!value(v) || !parseDecimal(v, 1ull << 40, n)) return fail(error, "bad --cut-after");
            o.cutAfter = static_cast<long long>(n);
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    // garbageAfter tests whether the optional was set, not its value, so --garbage (which sets 0)
    // also conflicts with --silent.
    if (o.rom.silent && o.rom.garbageAfter)
        return fail(error, "--silent and --garbage exclude each other");
    return true;
}

// Monotonic microseconds; only differences and deadlines use the value.
uint64_t nowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Maps a termios speed constant to bits per second. B0 maps to 0, and any speed not in the table
// becomes 1, so an unlisted rate still appears in the report, as 1.
uint32_t speedRate(speed_t s) {
    static const struct {
        speed_t speed;
        uint32_t rate;
    } kSpeeds[] = {{B0, 0},           {B1200, 1200},     {B2400, 2400},    {B4800, 4800},
                   {B9600, 9600},     {B19200, 19200},   {B38400, 38400},  {B57600, 57600},
                   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};
    for (const auto& e : kSpeeds)
        if (e.speed == s) return e.rate;
    return 1;  // a rate outside the table
}

// Connects the pseudo-terminal to the simulated ROM. Bytes read from the master are numbered from
// 1, possibly damaged, and passed to the ROM; its answers wait in out_ and are written back under
// the latency hold and pacing. The counters it keeps fill the report's line section.
class Server {
  public:
    explicit Server(const Options& o)
        : options_(o), rom_(o.rom), corruptIn_(o.corruptAt), corruptOut_(o.corruptSentAt) {}

    // Must succeed before run(); on failure the caller still calls shutdown().
    bool start(std::string& error) {
        if (!zvsim::openPty(pty_, error)) return false;
        if (!options_.link.empty() && !zvsim::placeSymlink(options_.link, pty_.path, error))
            return false;
        path_ = pty_.path;
        return true;
    }

    // Serves until a terminating signal arrives on `signalFd`.
    int run(int signalFd) {
        std::printf("ready lpc %s\n", path_.c_str());
        std::fflush(stdout);
        bool running = true;
        while (running) {
            // After a cut the master descriptor is negative; poll ignores it, so only signals are
            // watched.
            pollfd fds[2] = {{signalFd, POLLIN, 0}, {pty_.master, 0, 0}};
            int timeout = 1000;
            if (pty_.master >= 0) {
                fds[1].events = POLLIN;
                if (!out_.empty()) {
                    const uint64_t now = nowUs();
                    // Output waits for both the latency hold and, when paced, the next byte slot.
                    // The timeout rounds up to whole milliseconds (1500 us left gives 2 ms), so
                    // the loop does not wake early and spin.
                    const uint64_t due = std::max(options_.paced ? nextDue_ : 0, heldUntil_);
                    if (now >= due)
                        fds[1].events |= POLLOUT;
                    else
                        timeout = static_cast<int>((due - now + 999) / 1000);
                }
            }
            if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
                std::perror("zvlpcrom: poll");
                return 1;
            }
            // Signals are handled before this round's bytes, so a reset or fault change takes
            // effect first.
            if (fds[0].revents & POLLIN) running = signals(signalFd);
            if (pty_.master < 0) continue;
            if (fds[1].revents & POLLIN) receive();
            // send() is tried whenever output is queued, not only on POLLOUT; it checks the
            // deadlines itself and tolerates a full terminal.
            if (pty_.master >= 0 && !out_.empty()) send();
            // Without our own slave open the master would report hang-ups;
            // never let a stuck state turn the loop into a spin.
            if (pty_.master >= 0 && (fds[1].revents & (POLLHUP | POLLERR)) &&
                !(fds[1].revents & POLLIN))
                poll(nullptr, 0, 50);
        }
        // Reached on INT or TERM, including after a cut, so the final report is always attempted.
        writeReport();
        return 0;
    }

    // Removes the link only if it still names this terminal's path, then closes the terminal. This
    // is safe to call after a cut has already closed it.
    void shutdown() {
        if (!options_.link.empty()) zvsim::removeSymlink(options_.link, path_);
        zvsim::closePty(pty_);
    }

  private:
    // False when the run should end.
    bool signals(int signalFd) {
        signalfd_siginfo info{};
        bool keep = true;
        // Drains every pending signal; the descriptor is non-blocking, so the loop stops once none
        // remain. INT or TERM ends the run, but only after the rest of the batch is handled.
        while (read(signalFd, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGUSR1) {
                // The "report" line is printed only when a file was named and written. Without
                // --report, writeReport succeeds and prints nothing.
                if (writeReport() && !options_.report.empty()) {
                    std::printf("report %s\n", options_.report.c_str());
                    std::fflush(stdout);
                }
            } else if (info.ssi_signo == SIGUSR2) {
                rom_.clearFaults();
                corruptIn_.clear();
                corruptOut_.clear();
                // Prevents any later cut; a terminal already cut stays closed.
                options_.cutAfter = -1;
                std::printf("faults off\n");
                std::fflush(stdout);
            } else if (info.ssi_signo == SIGHUP) {
                rom_.reset();
                // Answers queued before the power cycle are dropped, so the host sees none of them
                // after the reset.
                out_.clear();
            } else {
                keep = false;
            }
        }
        return keep;
    }

    void receive() {
        uint8_t buffer[4096];
        size_t want = sizeof buffer;
        // Never reads past the cut point, so the cut falls exactly on byte N: with a cut at 100
        // and 90 received, at most 10 bytes are read.
        if (options_.cutAfter >= 0) {
            const unsigned long long left =
                static_cast<unsigned long long>(options_.cutAfter) - received_;
            want = std::min<unsigned long long>(want, left);
        }
        ssize_t n = 0;
        // When nothing may be read (want is 0, as with --cut-after 0), n stays 0, and the cut
        // below still happens on this wakeup.
        if (want > 0) {
            n = read(pty_.master, buffer, want);
            if (n < 0) return;  // EAGAIN or EINTR: poll again
        }
        noteHostSpeed();
        // Byte numbers are taken before received_ advances, so the first byte of this read is
        // received_ + 1.
        corruptedIn_ +=
            damage(corruptIn_, received_, reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        received_ += static_cast<uint64_t>(n);
        std::string answer;
        rom_.receive(buffer, static_cast<size_t>(n), answer);
        queue(answer);
        if (options_.cutAfter >= 0 && received_ >= static_cast<uint64_t>(options_.cutAfter)) {
            // The line goes dead: the host sees a hang-up on its next read.
            if (!options_.link.empty()) zvsim::removeSymlink(options_.link, path_);
            zvsim::closePty(pty_);
            // Queued output is dropped because the host can no longer read it.
            out_.clear();
            cut_ = true;
            std::printf("cut %llu\n", static_cast<unsigned long long>(received_));
            std::fflush(stdout);
        }
    }

    // What the host set on the line, as the terminal holds it.
    void noteHostSpeed() {
        termios t{};
        // The host's settings land on the slave side, which the server also holds; if the query
        // fails, the list stays unchanged.
        if (tcgetattr(pty_.slave, &t) != 0) return;
        const uint32_t rate = speedRate(cfgetospeed(&t));
        // Only changes are appended, so the list shows each rate the host switched to, in order.
        if (hostSpeeds_.empty() || hostSpeeds_.back() != rate) hostSpeeds_.push_back(rate);
    }

    void queue(const std::string& bytes) {
        // A host that stops reading loses output beyond a bound.
        constexpr size_t kLimit = 1u << 20;
        if (bytes.empty()) return;
        // The latency and pacing clocks start only when the queue was empty. A burst of answers is
        // therefore held once, and pacing never spends idle time from before now.
        if (out_.empty() && options_.latencyMs)
            heldUntil_ = nowUs() + uint64_t{options_.latencyMs} * 1000;
        if (out_.empty() && options_.paced) nextDue_ = std::max(nextDue_, nowUs());
        // Appends only up to the 1 MiB bound: with out_ 10 bytes short of it, only the first 10
        // bytes of a longer answer are kept.
        out_.append(bytes, 0, std::min(bytes.size(), kLimit - std::min(kLimit, out_.size())));
    }

    void send() {
        if (nowUs() < heldUntil_) return;
        size_t n = out_.size();
        if (options_.paced) {
            const uint64_t now = nowUs();
            if (now < nextDue_) return;
            // Ten bits per byte on the line, so 115200 baud gives 86 us per byte. Bytes already
            // due go out together: 300 us past nextDue_ allows min(queued, 300 / 86 + 1) = 4.
            const uint64_t perByte = 10'000'000ull / options_.baud;
            n = std::min<uint64_t>(n, (now - nextDue_) / std::max<uint64_t>(perByte, 1) + 1);
        }
        // Damage is applied before the write. Bytes the write does not accept stay in out_ already
        // flipped, and damage() has dropped their numbers, so they are not flipped again.
        corruptedOut_ += damage(corruptOut_, sent_, out_.data(), n);
        const ssize_t written = write(pty_.master, out_.data(), n);
        if (written <= 0) return;  // full: POLLOUT tells when there is room
        out_.erase(0, static_cast<size_t>(written));
        sent_ += static_cast<uint64_t>(written);
        if (options_.paced)
            nextDue_ += static_cast<uint64_t>(written) * 10'000'000ull / options_.baud;
    }

    // Damages the bytes of `data` whose numbers (the first is `before` + 1)
    // are still due in `due`; each is damaged once, even if it waits in the
    // output for a later write. Bit 0x20 flips: a letter changes case, a
    // digit or line end turns into another character, a UU character into
    // one of another value or none.
    static uint64_t damage(std::set<uint64_t>& due, uint64_t before, char* data, size_t count) {
        uint64_t damaged = 0;
        // For example, with before 10 and count 5 the data holds numbers 11 to 15; a due set of
        // {12, 20} flips data[1] and keeps 20 for a later call.
        auto it = due.upper_bound(before);
        while (it != due.end() && *it <= before + count) {
            data[*it - before - 1] ^= 0x20;
            ++damaged;
            it = due.erase(it);
        }
        return damaged;
    }

    bool writeReport() {
        // With no --report there is nothing to write, and that counts as success.
        if (options_.report.empty()) return true;
        lpcrom::LineReport line;
        line.baud = options_.baud;
        line.paced = options_.paced;
        line.hostSpeeds = hostSpeeds_;
        line.bytesReceived = received_;
        line.bytesSent = sent_;
        line.cut = cut_;
        line.corruptedReceived = corruptedIn_;
        line.corruptedSent = corruptedOut_;
        const std::string json = rom_.reportJson(line);
        // The report is written to FILE.tmp and then renamed over FILE, so a reader never sees a
        // half-written report.
        const std::string temp = options_.report + ".tmp";
        FILE* f = std::fopen(temp.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "zvlpcrom: cannot write %s\n", temp.c_str());
            return false;
        }
        const bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
        if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), options_.report.c_str()) != 0) {
            std::fprintf(stderr, "zvlpcrom: cannot write %s\n", options_.report.c_str());
            return false;
        }
        return true;
    }

    Options options_;
    lpcrom::IspRom rom_;
    zvsim::Pty pty_;
    std::string path_;
    // Answer bytes not yet written to the master, bounded in queue().
    std::string out_;
    uint64_t nextDue_ = 0;    // paced: when the next byte may go, microseconds
    uint64_t heldUntil_ = 0;  // --latency: the queued answer waits until then
    // Run totals; the byte numbers given to --corrupt-at and --corrupt-sent-at count along these
    // totals.
    uint64_t received_ = 0, sent_ = 0;
    std::set<uint64_t> corruptIn_, corruptOut_;  // byte numbers still to damage
    uint64_t corruptedIn_ = 0, corruptedOut_ = 0;
    std::vector<uint32_t> hostSpeeds_;
    bool cut_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "zvlpcrom: %s\n%s", error.c_str(), kUsage);
        // Exit status 2 means a bad command line; 1 means a runtime failure.
        return 2;
    }

    // Signals arrive as readable events in the poll loop.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&signals, s);
    // Blocked signals stay pending for the signalfd instead of taking their default actions. With
    // SIGPIPE ignored, a write to a closed terminal fails with an error instead of ending the
    // process.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0) {
        std::fprintf(stderr, "zvlpcrom: cannot watch signals\n");
        return 1;
    }

    Server server(options);
    // shutdown() runs whether or not start succeeded, so a link placed before a later failure is
    // removed.
    int status = 1;
    if (!server.start(error))
        std::fprintf(stderr, "zvlpcrom: %s\n", error.c_str());
    else
        status = server.run(signalFd);
    server.shutdown();
    close(signalFd);
    return status;
}
