// zvimxrom: a simulated i.MX RT1050 boot ROM speaking the serial download
// protocol over a pseudo-terminal and/or as a HID device of the hidapi
// stand-in. A jump into a written loader starts the liveloader (zvsim).
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "event_loop.h"
#include "faults.h"
#include "liveloader.h"
#include "rom_hid.h"
#include "rom_serial.h"
#include "sdp_rom.h"

#ifndef ZVSIM_PATH
// Relative default; defaultZvsim looks for it in the current directory first.
#define ZVSIM_PATH "zvsim"
#endif

using namespace imxrom;

namespace {

// Printed in full by --help; the event names listed here are the ones main and the transports pass
// to say.
const char* const kUsage = R"(Usage: zvimxrom [options]

Simulates the serial download protocol (SDP) boot ROM of an i.MX RT1050:
error status (0x0505), write file (0x0404), jump (0x0B0B) and read register
(0x0101; the fuse words at 0x401F4410 and 0x401F4420). SIGINT and SIGTERM
stop it; SIGUSR1 writes the report at once.

Standard output carries one line per event (diagnostics go to standard error):
  ready serial PATH          the pseudo-terminal serves, e.g. ready serial /dev/pts/7
  ready hid VID:PID SOCKET   the HID device serves, e.g. ready hid 1FC9:0130 DIR/imxrom.sock
  started                    everything is up
  jump ADDRESS loader|refused
                             a jump, into a written file (the loader runs) or not
  liveloader started PID     the liveloader (zvsim) was started
  liveloader LINE            a line of the liveloader's standard output, e.g.
                             liveloader ready usb DEADDEAD DIR/DEADDEAD.sock
  liveloader exited STATUS   it ended
  hid gone                   the HID device left the bus (the loader runs)
  vanished                   the port or device was closed (--vanish-after)
  report FILE                the report was written

Options:
  --serial                   serve on a pseudo-terminal (the default without --hid)
  --hid DIR                  serve as HID device 1FC9:0130: a socket imxrom.sock
                             in DIR, the hidapi stand-in's ZV_FAKE_HID_DIR
  --fuse0 HEX, --fuse1 HEX   the fuse words at 0x401F4410 and 0x401F4420
                             (default 12345678 and 9ABCDEF0)
  --report FILE              write the JSON report there on exit and on SIGUSR1
  --paced RATE               take in and send serial bytes at RATE baud
                             (10 bits a byte), as a real line would
  --usb-dir DIR              where the liveloader appears (the libusb stand-in's
                             ZV_FAKE_USB_DIR); without it a jump starts nothing
  --identifier W0:W1:W2:W3   the liveloader's identifier words (hexadecimal;
                             default FUSE0:FUSE1:0:0)
  --liveloader-keys KEYS     more zvsim module keys for the liveloader
  --liveloader-report FILE   the liveloader's zvsim report
  --zvsim PATH               the zvsim program (default: the one built beside it)
  --help, -h                 this text

Faults:
  --silent                   read everything, answer nothing
  --garbage                  answer with noise instead of the protocol's bytes
  --short-reply WHICH        answers lose their last byte: all, status, read,
                             write or jump
  --refuse-write             a completed file is answered with E1E1E1E1, not
                             88888888
  --vanish-after N           close the port (or unplug the HID device) once N
                             bytes came in

Report (JSON):
  regions       every file written, in order: address, size received, expected
                size, complete, sha256 of the bytes received
  commands      count of each command: error_status, write_file, read_register,
                jump, unknown
  data_bytes    file bytes received
  jumps         every jump address; jumped_to: the one into a file, or null
  serial, hid   the pseudo-terminal and the HID socket, or null
  bytes_in      bytes received (serial bytes; HID reports with their ids)
  packets       commands received, plus HID data reports (file data on a serial
                line has no packet boundaries)
  data_reports  sizes of the HID data reports, report id included
  vanished      the port or device was closed by --vanish-after
  liveloader    whether the liveloader was started
)";

// Everything the command line sets; serial is turned on after parsing when no --hid was given.
struct Options {
    bool serial = false;
    std::string hidDir;
    RomOptions rom;
    Faults faults;
    std::string report;
    // 0 means unpaced; --paced only accepts 1 to 4000000.
    long rate = 0;
    LiveloaderOptions liveloader;
    bool help = false;
};

// Accepts an optional 0x or 0X prefix, then 1 to 8 hex digits, so strtoul's result always fits in
// 32 bits; e.g. "0x1A" gives 26, and "123456789" is rejected for its length.
bool hexWord(const std::string& text, uint32_t& out) {
    std::string hex = text;
    if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
    if (hex.empty() || hex.size() > 8 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    out = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    return true;
}

// Digits only, so no sign, space or prefix; errno catches a value beyond unsigned long long, then
// max is applied, e.g. "4000001" fails against 4000000. out is written even when the result is
// refused.
bool decimal(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && out <= max;
}

// The zvsim built beside this program; an installed copy finds the one
// installed beside it.
std::string defaultZvsim() {
    if (access(ZVSIM_PATH, X_OK) == 0) return ZVSIM_PATH;
    char self[4096];
    // readlink does not add a terminator, so the length n is used; one byte of the buffer is kept
    // spare.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ZVSIM_PATH;
    std::string path(self, static_cast<size_t>(n));
    // The directory of this executable plus "zvsim", e.g. /usr/bin/zvimxrom gives /usr/bin/zvsim.
    return path.substr(0, path.rfind('/') + 1) + "zvsim";
}

bool parse(int argc, char** argv, Options& o, std::string& error) {
    // Set before the loop so a --zvsim option anywhere overrides it.
    o.liveloader.zvsim = defaultZvsim();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and advances i so the outer loop skips it; sets error only when
        // no argument is left.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        uint64_t n = 0;
        // Options without a value come first; every other argument asks for a value before its
        // name is checked.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--serial") {
            o.serial = true;
        } else if (arg == "--silent") {
            o.faults.silent = true;
        } else if (arg == "--garbage") {
            o.faults.garbage = true;
        } else if (arg == "--refuse-write") {
            o.rom.refuseWrite = true;
        } else if (!value(v)) {
            if (error.empty()) error = "unknown option '" + arg + "'";
            return false;
        } else if (arg == "--hid") {
            o.hidDir = v;
        } else if (arg == "--fuse0" || arg == "--fuse1") {
            // The ternary picks which fuse field receives the parsed word.
            if (!hexWord(v, arg == "--fuse0" ? o.rom.fuse0 : o.rom.fuse1)) {
                error = "bad word for " + arg + ": '" + v + "'";
                return false;
            }
        } else if (arg == "--report") {
            o.report = v;
        } else if (arg == "--paced") {
            // Zero is refused as well, so a positive rate always means pacing.
            if (!decimal(v, 4000000, n) || n == 0) {
                error = "--paced takes a baud rate";
                return false;
            }
            o.rate = static_cast<long>(n);
        } else if (arg == "--usb-dir") {
            o.liveloader.usbDir = v;
        } else if (arg == "--identifier") {
            o.liveloader.identifier = v;
        } else if (arg == "--liveloader-keys") {
            o.liveloader.extraKeys = v;
        } else if (arg == "--liveloader-report") {
            o.liveloader.report = v;
        } else if (arg == "--zvsim") {
            o.liveloader.zvsim = v;
        } else if (arg == "--short-reply") {
            if (!Faults::validShortReply(v)) {
                error = "--short-reply takes all, status, read, write or jump";
                return false;
            }
            o.faults.shortReply = v;
        } else if (arg == "--vanish-after") {
            // Capped at UINT32_MAX; 0 is accepted.
            if (!decimal(v, UINT32_MAX, n)) {
                error = "--vanish-after takes a byte count";
                return false;
            }
            o.faults.vanishAfter = n;
        } else {
            error = "unknown option '" + arg + "'";
            return false;
        }
    }
    // Serial is the default only without --hid; --serial with --hid serves both.
    if (o.hidDir.empty()) o.serial = true;
    // Derived after every option is read, so --fuse0 and --fuse1 count wherever they appear; e.g.
    // fuse0 0x1A and fuse1 0x2B give "0000001A:0000002B:0:0".
    if (o.liveloader.identifier.empty()) {
        char words[64];
        std::snprintf(words, sizeof words, "%08X:%08X:0:0", o.rom.fuse0, o.rom.fuse1);
        o.liveloader.identifier = words;
    }
    return true;
}

// Flushes after every line so a reader on a pipe sees each event at once.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    // Exit status 2 for bad usage, 1 for failures while starting or writing the report.
    if (!parse(argc, argv, options, error)) {
        std::fprintf(stderr, "zvimxrom: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    // The signals are blocked before signalfd so they queue for the event loop instead of running
    // their default action and ending the process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // A write to a closed socket or pipe then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0) {
        std::fprintf(stderr, "zvimxrom: cannot watch signals\n");
        return 1;
    }

    zvsim::EventLoop loop;
    SdpRom rom(options.rom);
    Liveloader liveloader(loop, options.liveloader, say);
    std::unique_ptr<RomSerial> serial;
    std::unique_ptr<RomHid> hid;

    // Every transport event is printed; a jump line starts the liveloader only when the ROM
    // recorded a jump into a written file and --usb-dir was given.
    auto onEvent = [&](const std::string& line) {
        say(line);
        if (line.rfind("jump ", 0) == 0 && rom.jumpedTo() && !options.liveloader.usbDir.empty()) {
            std::string e;
            if (!liveloader.start(e)) std::fprintf(stderr, "zvimxrom: %s\n", e.c_str());
        }
    };
    // Appends the transport fields to the ROM's JSON; returns true without writing anything when
    // --report is absent.
    auto writeReport = [&]() {
        if (options.report.empty()) return true;
        std::string extra = ",\n  \"serial\": ";
        extra += serial ? "\"" + serial->path() + "\"" : "null";
        extra += ",\n  \"hid\": ";
        extra += hid ? "\"" + hid->path() + "\"" : "null";
        extra += ",\n  \"bytes_in\": " +
                 std::to_string((serial ? serial->bytesIn() : 0) + (hid ? hid->bytesIn() : 0));
        // HID data reports plus every command the ROM counted, since serial file data has no
        // packet boundaries.
        uint64_t packets = hid ? hid->dataReports().size() : 0;
        for (const auto& [command, count] : rom.commands) packets += count;
        extra += ",\n  \"packets\": " + std::to_string(packets);
        extra += ",\n  \"data_reports\": [";
        if (hid) {
            for (size_t i = 0; i < hid->dataReports().size(); ++i)
                extra += (i ? ", " : "") + std::to_string(hid->dataReports()[i]);
        }
        extra += "],\n  \"vanished\": ";
        // A jump into a loader also unplugs the HID device, so jumpedTo separates that "hid gone"
        // from an unplug caused by --vanish-after.
        extra += (serial && serial->vanished()) || (hid && hid->gone() && !rom.jumpedTo())
                     ? "true"
                     : "false";
        extra += ",\n  \"liveloader\": ";
        extra += liveloader.started() ? "true" : "false";
        // Written to a temporary file and renamed over the target, so a reader never finds a
        // half-written report.
        const std::string tmp = options.report + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << rom.reportJson(extra);
            if (!out) return false;
        }
        if (std::rename(tmp.c_str(), options.report.c_str()) != 0) return false;
        say("report " + options.report);
        return true;
    };

    int status = 0;
    if (options.serial) {
        serial = std::make_unique<RomSerial>(loop, rom, options.faults, options.rate, onEvent);
        // A transport that cannot start ends the program with 1 before the loop runs.
        if (!serial->start(error)) {
            std::fprintf(stderr, "zvimxrom: %s\n", error.c_str());
            return 1;
        }
        say("ready serial " + serial->path());
    }
    if (!options.hidDir.empty()) {
        hid = std::make_unique<RomHid>(loop, rom, options.faults, onEvent);
        if (!hid->start(options.hidDir, error)) {
            std::fprintf(stderr, "zvimxrom: %s\n", error.c_str());
            return 1;
        }
        char ids[16];
        // Four hex digits each for vendor and product; 16 bytes hold "XXXX:XXXX" and its
        // terminator.
        std::snprintf(ids, sizeof ids, "%04X:%04X", kVendor, kProduct);
        say(std::string("ready hid ") + ids + " " + hid->path());
    }
    // Printed once every chosen transport has printed its ready line.
    say("started");

    loop.watch(signalFd, POLLIN, [&](short) {
        signalfd_siginfo info{};
        // Reads every queued signal: SIGUSR1 writes the report and carries on, SIGINT and SIGTERM
        // end the loop.
        while (read(signalFd, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGUSR1) {
                if (!writeReport()) std::fprintf(stderr, "zvimxrom: cannot write the report\n");
            } else {
                loop.stop();
            }
        }
    });
    loop.run();
    // The child is ended first, so its "liveloader exited" line comes before the final "report"
    // line.
    liveloader.stop();
    if (!writeReport()) {
        std::fprintf(stderr, "zvimxrom: cannot write the report\n");
        status = 1;
    }
    // The transports are torn down after the final report has read their counters, while the loop
    // they unregister from still exists.
    serial.reset();
    hid.reset();
    close(signalFd);
    return status;
}
