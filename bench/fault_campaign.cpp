// Fault campaigns: the real Updater against the simulators, again and again,
// with one fault at a random point of each run. A run passes when it ends
// with the right image in the module or a clean failure (exit 1), the store
// holds no damaged or half-written file, and the next run, without the
// fault, succeeds.
//
//   bench_fault_campaign [--runs N] [--seed S] [--only NAME[,NAME...]] [--list]
//
// Prints a pass count per fault; exits 1 when any run failed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "tempdir.h"

namespace {

using testsupport::Background;
using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;
using Clock = std::chrono::steady_clock;

// The preload libraries are joined with ':'; options() points them at the module's directory in
// place of real USB and HID access.
const std::string kStandIns = STANDIN_USB ":" STANDIN_HID;
// Used by runs that take their package from -f and need no update server.
const std::string kNoServer = "http://127.0.0.1:1/cgi/u";
const std::string kSerial = "5EED0001";
// kSerial as a number; its four bytes are written low byte first into the expected image.
const uint32_t kSerialValue = 0x5EED0001;
const std::string kUid = "11111111,22222222,33333333,44444444";
// The firmware starts at 32768 and is 32768 bytes long; it is packed as two halves of 16384 bytes,
// so the package carries two firmware blocks.
constexpr uint32_t kFirmwareAddress = 32768;
constexpr size_t kFirmwareSize = 32768;
constexpr size_t kSerialOffset = 16;  // the serial block's address, from the image's start

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Hashes through the sha256sum tool by way of a temporary file; the first 64 characters of its
// output are the hex digest.
std::string sha256(const std::string& bytes) {
    TempDir dir;
    writeFile(dir.file("data"), bytes);
    return testsupport::run({"sha256sum", dir.file("data")}).out.substr(0, 64);
}

// Keeps failure reasons to one line. Trailing newlines are dropped first, so "a\nb\n" gives "b".
std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t at = t.rfind('\n');
    return at == std::string::npos ? t : t.substr(at + 1);
}

// ---- what every run uses ----

struct Packages {
    TempDir dir;
    std::string update;    // loader and two firmware blocks, serial block
    std::string recovery;  // one plain image at 0, scrambled for the LPC part
    std::string updateBytes;
    std::string expectedImage;  // the update's firmware as the module holds it
    std::string expectedFlash;  // the LPC part's whole flash after recovery
    bool ok = false;

    // Both packages are built once per process, and every run only reads them.
    Packages() {
        std::string firmware;
        // Deterministic filler. The i / 251 term breaks the 256-byte period that i * 131 + 7 alone
        // would have.
        for (size_t i = 0; i < kFirmwareSize; ++i)
            firmware.push_back(static_cast<char>((i * 131 + 7 + i / 251) & 0xFF));
        writeFile(dir.file("loader"), std::string(300, 'L'));
        writeFile(dir.file("fw1"), firmware.substr(0, kFirmwareSize / 2));
        writeFile(dir.file("fw2"), firmware.substr(kFirmwareSize / 2));
        update = dir.file("update.bird");
        // The package is packed with serial 00000000 and a serial block at byte 16 of the image;
        // expectedImage below holds the module's serial at that spot instead.
        const RunResult a = testsupport::run(
            {BIRDTOOL_BIN,
             "pack",
             "-o",
             update,
             "--loader",
             "0x20000000:" + dir.file("loader"),
             "--build",
             "1234",
             "--version",
             "2.13.0",
             "--serial",
             "00000000",
             "--model",
             "ZV-Hub8",
             "--firmware",
             std::to_string(kFirmwareAddress) + ":" + dir.file("fw1"),
             "--firmware",
             std::to_string(kFirmwareAddress + kFirmwareSize / 2) + ":" + dir.file("fw2"),
             "--serial-block",
             std::to_string(kFirmwareAddress + kSerialOffset) + ":0"});
        std::string image = firmware;
        // With kSerialValue 0x5EED0001, bytes 16 to 19 become 01 00 ED 5E.
        for (int i = 0; i < 4; ++i)
            image[kSerialOffset + i] = static_cast<char>(kSerialValue >> (8 * i));
        expectedImage = sha256(image);
        updateBytes = readFile(update);

        // The recovery image is the first 20000 bytes of the firmware, placed at address 0 and
        // packed with the kUid value for --scramble.
        std::string plain = firmware.substr(0, 20000);
        writeFile(dir.file("plain"), plain);
        recovery = dir.file("recovery.bird");
        const RunResult b =
            testsupport::run({BIRDTOOL_BIN, "pack", "-o", recovery, "--build", "77", "--version",
                              "3.0.0", "--serial", kSerial, "--model", "ZV-Hub8", "--firmware",
                              "0:" + dir.file("plain"), "--scramble", kUid});
        // The ROM's report is compared against this whole 524288-byte flash: the image followed by
        // 0xFF padding.
        plain.resize(524288, '\xFF');
        expectedFlash = sha256(plain);
        // Both pack runs must succeed; otherwise main exits 1 before calibrating.
        ok = a.status == 0 && b.status == 0;
    }
};

// One simulated module on the USB stand-in.
struct Module {
    TempDir files, usb;
    std::unique_ptr<Background> sim;
    bool started = false;

    explicit Module(const std::string& keys) {
        // The module has serial kSerial, sits on USB and has a restart time of 100 ms; any fault
        // keys are appended to its option list.
        sim = std::make_unique<Background>(std::vector<std::string>{
            ZVSIM_BIN, "--report", files.file("report.json"), "--usb-dir", usb.path(), "--module",
            "serial=" + kSerial + ",usb,restart-ms=100" + (keys.empty() ? "" : "," + keys)});
        // started is false when the "started" line never came; every caller checks it before
        // running the updater.
        started = !sim->waitForLine("started").empty();
    }
    // The module's part of the report as it stands, once a restart under
    // way is over.
    std::string report() {
        const std::string& out = sim->output();
        // A short wait from the current end of output absorbs lines the simulator printed
        // meanwhile, so the rfind below sees them.
        sim->waitForLine("\n", 0.05, out.size());  // takes in what it printed meanwhile
        const size_t down = out.rfind("down " + kSerial);
        // When the module's latest event is going down, this waits up to 10 s for an "up" after
        // it, so the report is not taken mid-restart.
        if (down != std::string::npos) sim->waitForLine("up " + kSerial, 10, down);
        const size_t from = out.size();
        // SIGUSR1 asks for the report file. Waiting for a "report " line printed after `from`
        // makes sure the file read next is the fresh one.
        kill(sim->pid(), SIGUSR1);
        sim->waitForLine("report ", 10, from);
        const std::string all = readFile(files.file("report.json"));
        const size_t at = all.find("\"serial\": \"" + kSerial + "\"");
        // Returns the text from this module's entry onward, or empty when the report has no entry
        // for kSerial.
        return at == std::string::npos ? std::string() : all.substr(at);
    }
    bool faultsOff() {
        // Starting the wait at the current output size means only an acknowledgement to this
        // SIGUSR2 counts.
        const size_t from = sim->output().size();
        kill(sim->pid(), SIGUSR2);
        return !sim->waitForLine("faults off", 10, from).empty();
    }
    // Each updater run against this module gets the preload plus the module's own directory for
    // both USB and HID lookups.
    RunOptions options(double timeout) const {
        RunOptions o;
        o.env = testsupport::PreloadEnvironment(kStandIns);
        o.env.emplace_back("ZV_FAKE_USB_DIR", usb.path());
        o.env.emplace_back("ZV_FAKE_HID_DIR", usb.path());
        o.timeoutSeconds = timeout;
        return o;
    }
};

// The flashed regions and phase of a module's report, to show what it holds.
std::string flashed(const std::string& report) {
    const size_t at = report.find("\"flashed\"");
    const size_t phase = report.find("\"phase\"");
    // Takes 160 characters from the "flashed" key and 20 from "phase", with newlines flattened, so
    // the failure reason stays on one line.
    std::string out = at == std::string::npos ? "no flashed regions" : report.substr(at, 160);
    if (phase != std::string::npos) out += " " + report.substr(phase, 20);
    for (char& c : out)
        if (c == '\n') c = ' ';
    return out;
}

// The simulator's last few event lines, to show what the module went through.
std::string events(Module& module) {
    std::string out = module.sim->output();
    std::string tail;
    int lines = 0;
    // Walks backwards through the output and collects up to six lines, oldest first, joined by " |
    // ".
    while (!out.empty() && lines < 6) {
        if (out.back() == '\n') out.pop_back();
        const size_t at = out.rfind('\n');
        const std::string line = at == std::string::npos ? out : out.substr(at + 1);
        // Report and faults-off lines answer the bench's own signals, so they are skipped and do
        // not count toward the six.
        if (line.rfind("report ", 0) != 0 && line.rfind("faults off", 0) != 0) {
            tail = line + (tail.empty() ? "" : " | ") + tail;
            ++lines;
        }
        // Drops the line just read; when no newline is left, the whole buffer was that line and
        // the loop ends.
        out.resize(at == std::string::npos ? 0 : at);
    }
    return "[" + tail + "]";
}

bool holdsImage(const std::string& report, const Packages& p) {
    // The report needs a region entry with exactly this address, length and hash, and the firmware
    // phase; the right bytes while the module is still in another phase do not pass.
    return contains(report, "{\"address\": " + std::to_string(kFirmwareAddress) +
                                ", \"length\": " + std::to_string(kFirmwareSize) +
                                ", \"sha256\": \"" + p.expectedImage + "\"}") &&
           contains(report, "\"phase\": \"firmware\"");
}

// The simulated LPC boot ROM on a pseudo-terminal.
struct Rom {
    TempDir files;
    std::unique_ptr<Background> process;
    std::string port;

    explicit Rom(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {LPCROM_BIN, "--report", files.file("report.json"), "--uid",
                                         kUid};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<Background>(argv);
        const std::string line = process->waitForLine("ready lpc ");
        // The port is the last word of the ready line; it stays empty when the line never comes,
        // which callers treat as a failed start.
        if (!line.empty()) port = line.substr(line.rfind(' ') + 1);
    }
    // The same SIGUSR1 handshake as Module::report, but it returns the whole file.
    std::string report() {
        const size_t from = process->output().size();
        kill(process->pid(), SIGUSR1);
        process->waitForLine("report ", 10, from);
        return readFile(files.file("report.json"));
    }
    bool faultsOff() {
        const size_t from = process->output().size();
        kill(process->pid(), SIGUSR2);
        return !process->waitForLine("faults off", 10, from).empty();
    }
};

// The flash must hash to the padded image, and the report must show a lastGo value of 0.
bool romHoldsImage(const std::string& report, const Packages& p) {
    return contains(report, "\"sha256\": \"" + p.expectedFlash + "\"") &&
           contains(report, "\"lastGo\": 0");
}

// The reference update server with the package of kSerial.
struct Mirror {
    TempDir root;
    std::unique_ptr<Background> server;
    std::string url;

    Mirror(const Packages& p, const std::vector<std::string>& extra) {
        // The package is served as <root>/<kSerial>/1234.bird, the build number it was packed
        // with.
        mkdir(root.file(kSerial).c_str(), 0755);
        writeFile(root.file(kSerial + "/1234.bird"), p.updateBytes);
        start(extra);
    }
    // Can be called again on the same root to restart the server without faults. The url is read
    // anew each time, and it is empty when no "listening " line came.
    void start(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {SERVER_BIN, "--root", root.path(), "--quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        server = std::make_unique<Background>(argv);
        const std::string line = server->waitForLine("listening ");
        url = line.empty() ? std::string() : line.substr(line.rfind(' ') + 1);
    }
};

// Each run gets its own store (-i) and server (-u), ahead of the command's arguments.
RunResult updater(const std::string& home, const std::string& url,
                  const std::vector<std::string>& args, RunOptions options) {
    std::vector<std::string> argv = {UPDATER_BIN, "-i", home, "-u", url};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, options);
}

// What is wrong with the store, or "" when every file in it is whole: the
// attribute file ends its last line and holds only key=value lines, every
// package is the server's, and no temporary file was left behind (unless
// `killed`: a writer killed mid-write leaves its temporary file, which the
// next write of that file removes).
std::string storeProblem(const std::string& home, const Packages& p, bool killed = false) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(home) / "updater" / kSerial;
    std::error_code ec;
    // When no serial directory exists, nothing was stored, and the store passes.
    if (!fs::exists(dir, ec)) return {};
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string bytes = readFile(entry.path().string());
        if (name == ".lock") continue;
        if (name == ".settings") {
            // "a=1\nb" fails here, while "a=1\n" passes; empty lines and lines starting with '#'
            // need no '='.
            if (!bytes.empty() && bytes.back() != '\n') return ".settings ends mid-line";
            size_t start = 0;
            while (start < bytes.size()) {
                const size_t end = bytes.find('\n', start);
                const std::string line = bytes.substr(start, end - start);
                if (!line.empty() && line[0] != '#' && !contains(line, "="))
                    return ".settings holds the line \"" + line + "\"";
                // The file is known to end with a newline by this point, so find always succeeds
                // here and the loop stops exactly at the end.
                start = end + 1;
            }
        } else if (name.size() > 5 && name.substr(name.size() - 5) == ".bird") {
            // A .bird file must equal the server's bytes exactly, so a partial download kept under
            // its final name fails.
            if (bytes != p.updateBytes) return "damaged package " + name;
        } else if (!(killed && name[0] == '.' && contains(name, ".tmp."))) {
            return "left behind: " + name;
        }
    }
    return {};
}

// ---- campaigns ----

struct Outcome {
    bool passed = false;
    // Stays -1 for runs ended by SIGKILL, which have no status; those count as neither updated nor
    // failed cleanly.
    int firstStatus = -1;  // the faulty run's exit status
    std::string why;
};

Outcome failed(const std::string& why, int status = -1) {
    return {false, status, why};
}

// Counts and durations from clean runs; they set the ranges that fault positions and kill times
// are drawn from.
struct Calibration {
    uint64_t packets = 0, dataPackets = 0;
    uint64_t romReceived = 0, romSent = 0;
    double updateSeconds = 0, getSeconds = 0;
    size_t packageSize = 0;
};

// Returns the first number after "key": and 0 when the key is absent; calibrate treats a zero DATA
// count as failure.
uint64_t reportNumber(const std::string& report, const std::string& key) {
    std::smatch m;
    const std::regex pattern("\"" + key + "\": ([0-9]+)");
    return std::regex_search(report, m, pattern) ? std::stoull(m[1]) : 0;
}

// The packets a module counted, all kinds together.
uint64_t packetTotal(const std::string& report) {
    // Sums every count inside the "packets" object, up to its first '}'; counts of 40 and 12 give
    // 52.
    const size_t at = report.find("\"packets\": {");
    if (at == std::string::npos) return 0;
    const std::string part = report.substr(at, report.find('}', at) - at);
    uint64_t total = 0;
    const std::regex count(": ([0-9]+)");
    for (auto it = std::sregex_iterator(part.begin(), part.end(), count);
         it != std::sregex_iterator(); ++it)
        total += std::stoull((*it)[1]);
    return total;
}

// An update run with the module faults in `keys`, then the next run without
// them.
Outcome moduleRun(const Packages& p, const std::string& keys) {
    Module module(keys);
    if (!module.started) return failed("the simulator did not start");
    TempDir home;
    const std::vector<std::string> args = {"-U", "-d", kSerial, "-f", p.update};
    // The faulty run may end with 0 or 1 only; any other status, including death by a signal,
    // fails the run.
    const RunResult first = updater(home.path(), kNoServer, args, module.options(240));
    if (first.timedOut) return failed("the run did not end within 240 s");
    if (first.status != 0 && first.status != 1)
        return failed("exit status " + std::to_string(first.status) + ": " + lastLine(first.err));
    // Exit 0 must mean the right image; exit 1 needs no module check, but the store is checked
    // after either.
    if (first.status == 0) {
        const std::string report = module.report();
        if (!holdsImage(report, p))
            return failed(
                "exit 0, but the module does not run the package's image: " + flashed(report), 0);
    }
    std::string problem = storeProblem(home.path(), p);
    if (!problem.empty()) return failed("store: " + problem, first.status);
    // Faults go off in the same simulator, so the next run meets the module in whatever state the
    // faulty run left it.
    if (!module.faultsOff()) return failed("the simulator did not turn its faults off");
    // As a person would, start again once a restart that was under way is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const RunResult next = updater(home.path(), kNoServer, args, module.options(240));
    if (next.status != 0)
        return failed("the next run: exit " + std::to_string(next.status) + ": " +
                          lastLine(next.err) + " " + events(module),
                      first.status);
    const std::string report = module.report();
    if (!holdsImage(report, p))
        return failed("the next run left the module without the image: " + flashed(report),
                      first.status);
    problem = storeProblem(home.path(), p);
    if (!problem.empty()) return failed("store after the next run: " + problem, first.status);
    // The faulty run's status is kept so that the tally can tell updated runs from clean failures.
    return {true, first.status, {}};
}

// An LPC recovery over a noisy line, then the next one over a clean line.
Outcome recoveryRun(const Packages& p, const std::vector<std::string>& faults) {
    Rom rom(faults);
    if (rom.port.empty()) return failed("the ROM did not start");
    TempDir home;
    RunOptions options;
    // The recovery talks to the ROM's pseudo-terminal directly, so only the preload is needed,
    // with no USB directory.
    options.env = testsupport::PreloadEnvironment(kStandIns);
    options.timeoutSeconds = 240;
    const std::vector<std::string> args = {"-U", "-t", "RECOVER", "-s", rom.port, "-f", p.recovery};
    const RunResult first = updater(home.path(), kNoServer, args, options);
    if (first.timedOut) return failed("the recovery did not end within 240 s");
    if (first.status != 0 && first.status != 1)
        return failed("exit status " + std::to_string(first.status) + ": " + lastLine(first.err));
    if (first.status == 0 && !romHoldsImage(rom.report(), p))
        return failed("exit 0, but the flash does not hold the image", 0);
    // As after any recovery, the part is reset into its boot ROM first (the
    // reset is taken before the faults go off, which is awaited).
    kill(rom.process->pid(), SIGHUP);
    if (!rom.faultsOff()) return failed("the ROM did not turn its faults off");
    const RunResult next = updater(home.path(), kNoServer, args, options);
    // The next recovery passes only with exit 0 and a flash that matches the whole padded image.
    if (next.status != 0 || !romHoldsImage(rom.report(), p))
        return failed(
            "the next recovery: exit " + std::to_string(next.status) + ": " + lastLine(next.err),
            first.status);
    return {true, first.status, {}};
}

// A download from a server that fails part way, then the next one from a
// sound server.
Outcome downloadRun(const Packages& p, const std::vector<std::string>& serverFaults) {
    Mirror mirror(p, serverFaults);
    if (mirror.url.empty()) return failed("the server did not start");
    TempDir home;
    RunOptions options;
    // Downloads need no preload; they reach the local server directly.
    options.timeoutSeconds = 120;
    const RunResult first = updater(home.path(), mirror.url, {"-G", "-d", kSerial}, options);
    if (first.timedOut) return failed("the download did not end within 120 s");
    if (first.status != 0 && first.status != 1)
        return failed("exit status " + std::to_string(first.status) + ": " + lastLine(first.err));
    std::string problem = storeProblem(home.path(), p);
    if (!problem.empty()) return failed("store: " + problem, first.status);
    // The faulty server is killed and a sound one is started on the same root, so the store and
    // the package stay as they were.
    mirror.server->stop(SIGKILL);
    mirror.start({});
    const RunResult next = updater(home.path(), mirror.url, {"-G", "-d", kSerial}, options);
    if (next.status != 0)
        return failed(
            "the next download: exit " + std::to_string(next.status) + ": " + lastLine(next.err),
            first.status);
    problem = storeProblem(home.path(), p);
    if (!problem.empty()) return failed("store after the next run: " + problem, first.status);
    // After the sound download, the package must exist under its build number.
    if (!std::filesystem::exists(home.file("updater/" + kSerial + "/1234.bird")))
        return failed("the next download stored no package", first.status);
    return {true, first.status, {}};
}

// Sleeps a random part of `seconds`, then kills the run with SIGKILL.
void killAfter(Background& run, std::mt19937_64& rng, double seconds) {
    // The kill time is uniform in [0, seconds); with a calibrated 3 s download, the kill lands
    // anywhere within those 3 s.
    std::uniform_real_distribution<double> at(0, seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(at(rng)));
    run.stop(SIGKILL);
}

Outcome killedDownloadRun(const Packages& p, std::mt19937_64& rng, double seconds) {
    Mirror mirror(p, {});
    if (mirror.url.empty()) return failed("the server did not start");
    TempDir home;
    {
        Background run({UPDATER_BIN, "-i", home.path(), "-u", mirror.url, "-G", "-d", kSerial});
        killAfter(run, rng, seconds);
    }
    // A killed writer may leave its temporary file behind, so `killed` allows it here; the check
    // after the next run does not.
    std::string problem = storeProblem(home.path(), p, true);
    if (!problem.empty()) return failed("store: " + problem);
    RunOptions options;
    options.timeoutSeconds = 120;
    const RunResult next = updater(home.path(), mirror.url, {"-G", "-d", kSerial}, options);
    if (next.status != 0)
        return failed("the next download: exit " + std::to_string(next.status) + ": " +
                      lastLine(next.err));
    problem = storeProblem(home.path(), p);
    if (!problem.empty()) return failed("store after the next run: " + problem);
    return {true, -1, {}};
}

Outcome killedUpdateRun(const Packages& p, std::mt19937_64& rng, double seconds) {
    Module module("");
    if (!module.started) return failed("the simulator did not start");
    TempDir home;
    const std::vector<std::string> args = {"-U", "-d", kSerial, "-f", p.update};
    {
        std::vector<std::string> argv = {UPDATER_BIN, "-i", home.path(), "-u", kNoServer};
        argv.insert(argv.end(), args.begin(), args.end());
        // The 60 s timeout is only a bound; killAfter stops the run well within a clean run's
        // duration.
        Background run(argv, module.options(60));
        killAfter(run, rng, seconds);
    }
    std::string problem = storeProblem(home.path(), p, true);
    if (!problem.empty()) return failed("store: " + problem);
    // As a person would, start again once a restart that was under way is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const RunResult next = updater(home.path(), kNoServer, args, module.options(240));
    if (next.status != 0)
        return failed("the next run: exit " + std::to_string(next.status) + ": " +
                      lastLine(next.err) + " " + events(module));
    if (!holdsImage(module.report(), p)) return failed("the next run left the wrong image");
    problem = storeProblem(home.path(), p);
    if (!problem.empty()) return failed("store after the next run: " + problem);
    return {true, -1, {}};
}

// N distinct numbers from 1 to `range`, each drawn with probability
// `rate`; at least one.
std::vector<uint64_t> pick(std::mt19937_64& rng, uint64_t range, double rate) {
    std::vector<uint64_t> out;
    std::bernoulli_distribution hit(rate);
    for (uint64_t n = 1; n <= range; ++n)
        if (hit(rng)) out.push_back(n);
    if (out.empty()) out.push_back(std::uniform_int_distribution<uint64_t>(1, range)(rng));
    return out;
}

uint64_t one(std::mt19937_64& rng, uint64_t first, uint64_t last) {
    // last is clamped to at least first, so one(rng, 1, 0) returns 1 instead of building an
    // invalid distribution.
    return std::uniform_int_distribution<uint64_t>(first, std::max(first, last))(rng);
}

std::string joined(const std::vector<uint64_t>& values, const std::string& prefix,
                   const std::string& separator) {
    std::string out;
    // joined({3, 17}, "drop-reply=any@", ",") gives "drop-reply=any@3,drop-reply=any@17".
    for (uint64_t v : values) out += (out.empty() ? "" : separator) + prefix + std::to_string(v);
    return out;
}

struct Campaign {
    std::string name;
    std::string what;
    int jobs;  // runs at once
    // Draws its fault positions from the calibration with the run's own rng and performs one
    // complete run.
    std::function<Outcome(const Packages&, const Calibration&, std::mt19937_64&)> run;
};

// Fault positions are drawn from calibrated counts, so every fault falls within the span of a
// clean run.
std::vector<Campaign> campaigns() {
    return {
        {"drop-replies", "1% of the module's replies dropped", 2,
         [](const Packages& p, const Calibration& c, std::mt19937_64& rng) {
             return moduleRun(p, joined(pick(rng, c.packets, 0.01), "drop-reply=any@", ","));
         }},
        {"link-drop", "the link dropped at a random DATA packet (loader or firmware)", 2,
         [](const Packages& p, const Calibration& c, std::mt19937_64& rng) {
             return moduleRun(p, "drop-link=data@" + std::to_string(one(rng, 1, c.dataPackets)));
         }},
        {"module-reset", "the module restarting at a random packet", 2,
         [](const Packages& p, const Calibration& c, std::mt19937_64& rng) {
             return moduleRun(p, "restart=any@" + std::to_string(one(rng, 1, c.packets)));
         }},
        {"serial-noise", "serial bytes damaged (LPC recovery line, both ways)", 2,
         [](const Packages& p, const Calibration& c, std::mt19937_64& rng) {
             std::vector<std::string> faults;
             // Damages about one received byte in 20000, and at least one byte in every run.
             const auto in = pick(rng, c.romReceived, 1.0 / 20000);
             faults = {"--corrupt-at", joined(in, "", ",")};
             // Half of the runs also damage one byte that the ROM sends.
             if (std::bernoulli_distribution(0.5)(rng))
                 faults.insert(faults.end(),
                               {"--corrupt-sent-at", std::to_string(one(rng, 1, c.romSent))});
             return recoveryRun(p, faults);
         }},
        {"server-stall", "the update server stalling mid-download", 10,
         [](const Packages& p, const Calibration& c, std::mt19937_64& rng) {
             // Offsets from 1 to size - 1 put the fault strictly inside the package, never before
             // its first byte or at its end.
             return downloadRun(p, {"--fault", "bird=stall-mid", "--fault-offset",
                                    std::to_string(one(rng, 1, c.packageSize - 1))});
         }},
        {"server-close", "the update server closing the connection mid-download", 2,
         [](const Packages& p, const Calibration& c, std::mt19937_64& rng) {
             return downloadRun(p, {"--fault", "bird=cut", "--fault-offset",
                                    std::to_string(one(rng, 1, c.packageSize - 1))});
         }},
        {"server-death", "the update server dying mid-download", 2,
         [](const Packages& p, const Calibration& c, std::mt19937_64& rng) {
             return downloadRun(p, {"--fault", "bird=die", "--fault-offset",
                                    std::to_string(one(rng, 1, c.packageSize - 1))});
         }},
        {"kill-download", "SIGKILL during -G (download and attribute-file save)", 2,
         [](const Packages& p, const Calibration& c, std::mt19937_64& rng) {
             return killedDownloadRun(p, rng, c.getSeconds);
         }},
        {"kill-update", "SIGKILL during -U (store notes, loader and firmware phases)", 2,
         [](const Packages& p, const Calibration& c, std::mt19937_64& rng) {
             return killedUpdateRun(p, rng, c.updateSeconds);
         }},
    };
}

// Clean runs that tell how many packets and bytes a run has and how long it
// takes, so the faults land inside it.
bool calibrate(const Packages& p, Calibration& c) {
    {
        Module module("");
        TempDir home;
        const auto start = Clock::now();
        const RunResult r = updater(home.path(), kNoServer, {"-U", "-d", kSerial, "-f", p.update},
                                    module.options(120));
        // The measured time includes process start-up, and it becomes the upper bound for kill
        // times in the kill-update campaign.
        c.updateSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::string report = module.report();
        c.packets = packetTotal(report);
        c.dataPackets = reportNumber(report, "data");
        if (r.status != 0 || c.packets == 0 || c.dataPackets == 0) {
            std::fprintf(stderr, "calibration: a clean update failed: %s\n", r.err.c_str());
            return false;
        }
    }
    {
        Rom rom({});
        TempDir home;
        RunOptions options;
        options.env = testsupport::PreloadEnvironment(kStandIns);
        options.timeoutSeconds = 240;
        const RunResult r =
            updater(home.path(), kNoServer,
                    {"-U", "-t", "RECOVER", "-s", rom.port, "-f", p.recovery}, options);
        // The report is read even when the run failed; the status is checked afterwards, along
        // with the byte count.
        const std::string report = rom.report();
        c.romReceived = reportNumber(report, "bytesReceived");
        c.romSent = reportNumber(report, "bytesSent");
        if (r.status != 0 || c.romReceived == 0) {
            std::fprintf(stderr, "calibration: a clean recovery failed: %s\n", r.err.c_str());
            return false;
        }
    }
    {
        Mirror mirror(p, {});
        TempDir home;
        RunOptions options;
        options.timeoutSeconds = 60;
        const auto start = Clock::now();
        const RunResult r = updater(home.path(), mirror.url, {"-G", "-d", kSerial}, options);
        c.getSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The package size bounds the fault offsets of the server campaigns.
        c.packageSize = p.updateBytes.size();
        if (r.status != 0) {
            std::fprintf(stderr, "calibration: a clean download failed: %s\n", r.err.c_str());
            return false;
        }
    }
    return true;
}

struct Tally {
    int runs = 0, passed = 0, updated = 0, cleanFailures = 0;
    std::vector<std::string> failures;
};

Tally runCampaign(const Campaign& campaign, const Packages& p, const Calibration& c, int runs,
                  uint64_t seed) {
    Tally tally;
    std::mutex lock;
    std::atomic<int> next{0};
    // Workers take run indices from a shared counter until all `runs` are taken.
    auto worker = [&] {
        for (int i = next++; i < runs; i = next++) {
            // Each run's rng depends only on the seed and the run index, so one seed reproduces
            // every run's faults whichever thread takes it; seed 7, run 3 gives 7000024.
            std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(i));
            const Outcome o = campaign.run(p, c, rng);
            // The lock covers only the tally; the runs themselves go on in parallel.
            std::lock_guard<std::mutex> hold(lock);
            ++tally.runs;
            if (o.passed) ++tally.passed;
            if (o.passed && o.firstStatus == 0) ++tally.updated;
            if (o.passed && o.firstStatus == 1) ++tally.cleanFailures;
            if (!o.passed) tally.failures.push_back("run " + std::to_string(i) + ": " + o.why);
        }
    };
    std::vector<std::thread> workers;
    // At least one worker is started even when jobs is below 1.
    for (int j = 0; j < std::max(1, campaign.jobs); ++j) workers.emplace_back(worker);
    for (auto& w : workers) w.join();
    return tally;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 50;
    // A random seed is used unless --seed is given; it is printed so that a failing campaign can
    // be run again.
    uint64_t seed = std::random_device{}();
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--only" && i + 1 < argc) {
            std::string list = argv[++i];
            // Splits on commas: "a,b" gives "a" and "b", and "a," also gives an empty name, which
            // matches no campaign.
            for (size_t at = 0; at <= list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                only.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (a == "--list") {
            for (const Campaign& c : campaigns())
                std::printf("%-14s %s\n", c.name.c_str(), c.what.c_str());
            return 0;
        } else {
            std::fprintf(stderr,
                         "usage: bench_fault_campaign [--runs N] [--seed S] "
                         "[--only NAME[,NAME...]] [--list]\n");
            return 2;
        }
    }
    if (runs < 1) {
        std::fprintf(stderr, "bench_fault_campaign: --runs must be at least 1\n");
        return 2;
    }
    Packages packages;
    Calibration calibration;
    // Packages and calibration are made once and shared by every campaign; either failing ends the
    // bench with 1.
    if (!packages.ok || !calibrate(packages, calibration)) return 1;
    std::printf(
        "seed %llu; a clean run: %llu packets (%llu DATA), %.2f s update, %.2f s "
        "download; LPC recovery %llu bytes in, %llu out\n",
        static_cast<unsigned long long>(seed), static_cast<unsigned long long>(calibration.packets),
        static_cast<unsigned long long>(calibration.dataPackets), calibration.updateSeconds,
        calibration.getSeconds, static_cast<unsigned long long>(calibration.romReceived),
        static_cast<unsigned long long>(calibration.romSent));
    std::fflush(stdout);

    bool allPassed = true;
    std::vector<std::pair<Campaign, Tally>> results;
    for (const Campaign& campaign : campaigns()) {
        // Names in --only that match no campaign are ignored without a message.
        if (!only.empty() && std::find(only.begin(), only.end(), campaign.name) == only.end())
            continue;
        const auto start = Clock::now();
        const Tally t = runCampaign(campaign, packages, calibration, runs, seed);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%-14s %3d/%-3d passed  (%d updated, %d failed cleanly, %.0f s)  %s\n",
                    campaign.name.c_str(), t.passed, t.runs, t.updated, t.cleanFailures, took,
                    campaign.what.c_str());
        // At most five failures are shown per campaign, in the order the runs finished.
        for (size_t i = 0; i < t.failures.size() && i < 5; ++i)
            std::printf("    FAILED %s\n", t.failures[i].c_str());
        std::fflush(stdout);
        // Any campaign with a failed run makes the bench exit 1.
        allPassed = allPassed && t.passed == t.runs;
    }
    return allPassed ? 0 : 1;
}
