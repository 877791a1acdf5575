// Recovery and fingerprints through the real Updater binary against the
// simulated boot ROMs: an LPC17xx ISP ROM on a pseudo-terminal (zvlpcrom) and
// an i.MX RT1050 SDP ROM (zvimxrom) on a pseudo-terminal or as a HID device
// through the hidapi stand-in, whose jump starts a zvsim liveloader on USB.
// The ROMs' reports tell what reached the flash or RAM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "tempdir.h"
#include "update_server.h"

namespace {

using testsupport::Background;
using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;

// Paths to the simulators and packer in the build tree; each ROM prints a ready line that ends
// with the endpoint the Updater must use.
const std::string kLpcRom = BUILD_DIR "/sim/lpcrom/zvlpcrom";
const std::string kImxRom = BUILD_DIR "/sim/imxrom/zvimxrom";
const std::string kBirdtool = BUILD_DIR "/tools/birdtool/birdtool";
const std::string kStandIns = BUILD_DIR "/tests/fakes/libzv_libusb_fake.so:" BUILD_DIR
                                        "/tests/fakes/hidapi_fake/libzv_hidapi_fake.so";
// Port 1 on loopback, so any request the Updater makes to a server fails; only the test that
// starts a real server passes another URL.
const std::string kNoServer = "http://127.0.0.1:1/cgi/u";
// The LPC ROM reports this as its UID (given with --uid), and packages are scrambled with the same
// text, so the ROM and the package agree; the fingerprint test expects its four words printed
// between brackets.
const std::string kUid = "11111111,22222222,33333333,44444444";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// sha256sum prints the 64 hex digits first and then the path, so the first 64 characters are the
// digest alone.
std::string sha256(const std::string& path) {
    return testsupport::run({"sha256sum", path}).out.substr(0, 64);
}

// Deterministic bytes that differ by seed: with seed 5, i=0 gives 5, i=1 gives 136 and i=2 gives
// 267 & 0xFF = 11; the i/251 term adds one more every 251 bytes, so the 256-byte cycle of i*131
// does not repeat exactly.
std::string image(size_t size, unsigned seed) {
    std::string bytes;
    for (size_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>((i * 131 + seed + i / 251) & 0xFF));
    return bytes;
}

// A recovery package made with birdtool; `extra` adds its options.
std::string pack(const TempDir& dir, const std::string& name,
                 const std::vector<std::string>& extra) {
    // Build 77, serial 5EED0001 and model ZV-Hub8 are fixed here, and the tests rely on them: the
    // mirror directory 5EED0001/77.bird, the recovery.txt line, and the -d 5EED0001 option.
    std::vector<std::string> args = {kBirdtool,  "pack",     "-o",        dir.file(name),
                                     "--build",  "77",       "--version", "3.0.0",
                                     "--serial", "5EED0001", "--model",   "ZV-Hub8"};
    args.insert(args.end(), extra.begin(), extra.end());
    // An empty path means birdtool failed, which each test checks with ASSERT_FALSE before going
    // on.
    return testsupport::run(args).status == 0 ? dir.file(name) : std::string();
}

// A simulated ROM: its terminal (or HID directory) and its report.
struct Rom {
    // The arguments may name the ROM's own directories, so they are made once
    // those exist.
    using Arguments = std::function<std::vector<std::string>(const Rom&)>;
    // Members are built before this body runs, so the TempDirs files, usb and hid already exist
    // when makeArgs reads their paths; the report option is put in front of the caller's
    // arguments, and the endpoint is the last word of the ready line, so "ready lpc X" yields X.
    Rom(const std::string& program, const Arguments& makeArgs, const std::string& ready) {
        std::vector<std::string> args = makeArgs(*this);
        args.insert(args.begin(), {program, "--report", files.file("report.json")});
        process = std::make_unique<Background>(args);
        const std::string line = process->waitForLine(ready);
        endpoint = line.substr(line.rfind(' ') + 1);
    }
    // Stops the ROM first if it is still running, so the report is read after the ROM has ended;
    // later calls skip the stop and read the same file again.
    std::string report() {
        if (process->running()) process->stop();
        return readFile(files.file("report.json"));
    }
    TempDir files, usb, hid;
    std::unique_ptr<Background> process;
    std::string endpoint;
};

// Every LPC ROM gets --uid kUid ahead of the test's own options; args is captured by value into
// the lambda.
struct LpcRom : Rom {
    explicit LpcRom(std::vector<std::string> args = {})
        : Rom(
              kLpcRom,
              [args](const Rom&) {
                  std::vector<std::string> all = {"--uid", kUid};
                  all.insert(all.end(), args.begin(), args.end());
                  return all;
              },
              "ready lpc ") {}
};

// One Updater run with its own store and both stand-ins preloaded.
struct UpdaterRun {
    // A fresh store directory for each UpdaterRun, passed with -i, so runs never see each other's
    // state.
    TempDir home;
    // Empty usbDir or hidDir still sets the variable, only with an empty value.
    RunResult operator()(std::vector<std::string> args, const std::string& usbDir = "",
                         const std::string& hidDir = "", const std::string& url = kNoServer) {
        args.insert(args.begin(), {UPDATER_BIN, "-i", home.path(), "-u", url});
        RunOptions options;
        const char* asan = getenv("ASAN_OPTIONS");
        options.env = {
            {"LD_PRELOAD", kStandIns},
            {"ZV_FAKE_USB_DIR", usbDir},
            {"ZV_FAKE_HID_DIR", hidDir},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
        options.timeoutSeconds = 90;
        return testsupport::run(args, options);
    }
};

// The 512 KiB flash an LPC part holds after the image was written at 0.
std::string expectedFlash(const TempDir& dir, const std::string& plain) {
    // Unwritten flash reads as 0xFF, so the image is padded to 524288 bytes (512 KiB); a
    // 20000-byte image gets 504288 bytes of 0xFF, and the digest is compared with the ROM's
    // report.
    std::string flash = plain;
    flash.resize(524288, '\xFF');
    writeFile(dir.file("flash.bin"), flash);
    return sha256(dir.file("flash.bin"));
}

}  // namespace

// ---- fingerprints ----

TEST(Recovery, FingerprintOfAnLpcPart) {
    // A USB serial adapter holds what it receives for its latency timer (16 ms
    // by default, more when set so), and a busy host answers late as well.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--latency", "60"}}) {
        // The second pass gives the ROM --latency 60, so the Updater must wait out a slower reply
        // as well.
        LpcRom rom(options);
        UpdaterRun run;
        RunResult r = run({"-N", "-s", rom.endpoint});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "[ 11111111 22222222 33333333 44444444 ]\n")) << r.out;
    }
}

TEST(Recovery, FingerprintFailures) {
    // A ROM that never answers, which the first case uses as a port that opens but stays silent.
    LpcRom silent({"--silent"});
    TempDir dir;
    writeFile(dir.file("plain"), "not a terminal");
    struct Case {
        std::string port;
        std::string message;
    } cases[] = {
        // Nothing answers: neither ROM's protocol gets through.
        {silent.endpoint, "Got no response from chip\n"},
        {dir.file("missing"), "Cannot open serial port [" + dir.file("missing") +
                                  "]: it does not exist\nGot no response from chip\n"},
        {dir.file("plain"),
         "Cannot open serial port [" + dir.file("plain") +
             "]: it is not a serial port (terminal)\nGot no response from chip\n"},
    };
    // Every case must end with status 1 and with "Got no response from chip", after the reason the
    // port could not be opened, if there was one.
    for (const Case& c : cases) {
        UpdaterRun run;
        RunResult r = run({"-N", "-s", c.port});
        EXPECT_EQ(r.status, 1) << c.port;
        EXPECT_TRUE(contains(r.err, c.message)) << c.port << "\n" << r.err;
    }
}

TEST(Recovery, ABusyPortIsNamed) {
    LpcRom rom;
    // Another program holds the port.
    const int fd = open(rom.endpoint.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    UpdaterRun run;
    RunResult r = run({"-N", "-s", rom.endpoint});
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(
        r.err, "Cannot open serial port [" + rom.endpoint + "]: another program is using it"))
        << r.err;
}

// ---- LPC recovery ----

TEST(Recovery, LpcRecoveryWritesThePlainImageWithSectorZeroLast) {
    TempDir dir;
    const std::string plain = image(20000, 5);
    writeFile(dir.file("fw"), plain);
    // Scrambled with kUid, the same UID the ROM reports, so a correct descramble gives back the
    // plain image.
    const std::string package =
        pack(dir, "rec.bird", {"--firmware", "0:" + dir.file("fw"), "--scramble", kUid});
    ASSERT_FALSE(package.empty());
    LpcRom rom;
    UpdaterRun run;
    RunResult r = run({"-U", "-t", "RECOVER", "-s", rom.endpoint, "-f", package});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Transferring firmware block 1 of 1, 20000 bytes")) << r.out;
    EXPECT_TRUE(contains(r.out, "Rebooting Device")) << r.out;
    const std::string report = rom.report();
    // The whole flash was erased before anything was written, the image
    // arrived descrambled, sector 0 was the last one written, and the part
    // was started at 0.
    EXPECT_TRUE(contains(report, "\"erases\": [{\"first\": 0, \"last\": 29}]")) << report;
    EXPECT_TRUE(contains(report, "\"sha256\": \"" + expectedFlash(dir, plain) + "\"")) << report;
    // The last "flash" entry is the last copy to flash; comparing 11 characters including the
    // comma makes 0 match exactly and not a longer number that starts with 0.
    const size_t lastCopy = report.rfind("\"flash\": ");
    ASSERT_NE(lastCopy, std::string::npos) << report;
    EXPECT_EQ(report.compare(lastCopy, 11, "\"flash\": 0,"), 0) << report;
    EXPECT_TRUE(contains(report, "\"lastGo\": 0")) << report;
    EXPECT_FALSE(contains(report, "\"notErased\": true")) << report;
}

// A 40000-byte image with the line cut after 30000, so the run ends before the last write.
TEST(Recovery, AnInterruptedLpcRecoveryLeavesSectorZeroUnwritten) {
    TempDir dir;
    writeFile(dir.file("fw"), image(40000, 9));
    const std::string package =
        pack(dir, "rec.bird", {"--firmware", "0:" + dir.file("fw"), "--scramble", kUid});
    ASSERT_FALSE(package.empty());
    // The line goes dead part way through the image.
    LpcRom rom({"--cut-after", "30000"});
    UpdaterRun run;
    RunResult r = run({"-U", "-t", "RECOVER", "-s", rom.endpoint, "-f", package});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string report = rom.report();
    EXPECT_TRUE(contains(report, "\"cut\": true")) << report << r.out << r.err;
    // Without its vector table the part stays in its boot ROM on reset.
    EXPECT_FALSE(contains(report, "\"firstSector\": 0,")) << report;
    EXPECT_FALSE(contains(report, "\"lastGo\": 0")) << report;
}

TEST(Recovery, AnLpcPartThatRefusesEchoBackIsNotStarted) {
    TempDir dir;
    writeFile(dir.file("fw"), image(3000, 1));
    const std::string package =
        pack(dir, "rec.bird", {"--firmware", "0:" + dir.file("fw"), "--scramble", kUid});
    ASSERT_FALSE(package.empty());
    // The ROM refuses the command given as A=1, and the Updater must stop with a recovery error
    // instead of rebooting the part.
    LpcRom rom({"--refuse", "A=1"});
    UpdaterRun run;
    RunResult r = run({"-U", "-t", "RECOVER", "-s", rom.endpoint, "-f", package});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Recovery Error transfering data to device ==> [")) << r.err;
    EXPECT_FALSE(contains(r.out, "Rebooting Device")) << r.out;
    EXPECT_FALSE(contains(rom.report(), "\"lastGo\": 0"));
}

// No -f is given, so the build comes from the server: recovery.txt maps the four UID words to
// serial 5EED0001 and build 77, and the package sits at 5EED0001/77.bird under the mirror root.
TEST(Recovery, LpcRecoveryInformationComesFromTheServer) {
    TempDir dir, mirror;
    const std::string plain = image(6000, 3);
    writeFile(dir.file("fw"), plain);
    const std::string package =
        pack(dir, "rec.bird", {"--firmware", "0:" + dir.file("fw"), "--scramble", kUid});
    ASSERT_FALSE(package.empty());
    ASSERT_EQ(mkdir(mirror.file("5EED0001").c_str(), 0755), 0);
    writeFile(mirror.file("5EED0001/77.bird"), readFile(package));
    writeFile(mirror.file("recovery.txt"), "11111111 22222222 33333333 44444444 5EED0001 77\n");
    testsupport::UpdateServer server(mirror.path());
    ASSERT_TRUE(server.ok());
    LpcRom rom;
    UpdaterRun run;
    RunResult r = run({"-U", "-t", "RECOVER", "-s", rom.endpoint}, "", "", server.url());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Recovering firmware with build: 77")) << r.out;
    EXPECT_TRUE(contains(rom.report(), "\"sha256\": \"" + expectedFlash(dir, plain) + "\""));
}

TEST(Recovery, RefusedPackages) {
    TempDir dir;
    writeFile(dir.file("fw"), image(3000, 2));
    // A recovery package never carries a serial-number block.
    const std::string withSerial =
        pack(dir, "serial.bird",
             {"--firmware", "0:" + dir.file("fw"), "--serial-block", "16:0", "--scramble", kUid});
    ASSERT_FALSE(withSerial.empty());
    LpcRom rom;
    UpdaterRun run;
    RunResult r = run({"-U", "-t", "RECOVER", "-s", rom.endpoint, "-f", withSerial});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Updater does not support offline recovery")) << r.err;
    EXPECT_FALSE(contains(rom.report(), "\"erases\": [{"));
}

// ---- i.MX recovery ----

struct ImxRom : Rom {
    // The lambda captures by value and names the ROM's own usb and hid directories; overHid adds
    // --hid and also picks which ready line to wait for.
    ImxRom(bool overHid, const std::string& liveloaderReport)
        : Rom(
              kImxRom,
              [=](const Rom& rom) {
                  std::vector<std::string> a = {"--usb-dir",           rom.usb.path(),
                                                "--identifier",        "A1:B2:C3:D4",
                                                "--liveloader-report", liveloaderReport};
                  if (overHid) a.insert(a.end(), {"--hid", rom.hid.path()});
                  return a;
              },
              overHid ? "ready hid " : "ready serial ") {}
};

// The parameter picks the transport: false drives the ROM over its terminal, true over HID.
class ImxRecovery : public ::testing::TestWithParam<bool> {};

TEST_P(ImxRecovery, LoaderThenFirmwareThroughTheLiveloader) {
    const bool hid = GetParam();
    TempDir dir;
    const std::string firmware = image(5000, 4);
    writeFile(dir.file("fw"), firmware);
    writeFile(dir.file("ld"), image(3000, 8));
    const std::string package = pack(dir, "rec.bird",
                                     {"--loader", "0x20000000:" + dir.file("ld"), "--start",
                                      "0x20000400", "--firmware", "0x8000:" + dir.file("fw")});
    ASSERT_FALSE(package.empty());
    ImxRom rom(hid, dir.file("liveloader.json"));
    ASSERT_FALSE(rom.endpoint.empty());
    UpdaterRun run;
    RunResult r = run({"-U", "-t", "RECOVER", "-s", hid ? "USB" : rom.endpoint, "-d", "5EED0001",
                       "-f", package, "-m", "0"},
                      rom.usb.path(), rom.hid.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Transferred 1 blocks, 5004 total bytes")) << r.out;
    const std::string report = rom.report();
    // The loader is written again to a file so sha256 can hash it and the test can look for that
    // digest in the ROM's report.
    writeFile(dir.file("ld.bin"), image(3000, 8));
    EXPECT_TRUE(contains(report, sha256(dir.file("ld.bin")))) << report;
    // The liveloader took the firmware.
    writeFile(dir.file("fw.bin"), firmware);
    // The liveloader's report sits at the path given with --liveloader-report, apart from the
    // ROM's own.
    const std::string liveloader = readFile(dir.file("liveloader.json"));
    EXPECT_TRUE(contains(liveloader, "\"sha256\": \"" + sha256(dir.file("fw.bin")) + "\""))
        << liveloader;
}

// Names the two instances OverUart and OverHid.
INSTANTIATE_TEST_SUITE_P(Recovery, ImxRecovery, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OverHid" : "OverUart");
                         });

TEST(Recovery, AnImxFingerprintNeedsASerialNumberWithAPackage) {
    TempDir dir;
    writeFile(dir.file("ld"), image(1000, 8));
    const std::string package = pack(dir, "rec.bird", {"--loader", "0x20000000:" + dir.file("ld")});
    ASSERT_FALSE(package.empty());
    ImxRom rom(false, dir.file("liveloader.json"));
    UpdaterRun run;
    // A package is given with -N but no -d serial, which the Updater must refuse with the message
    // below.
    RunResult r = run({"-N", "-s", rom.endpoint, "-f", package}, rom.usb.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err,
                         "Add serial number or remove the bird filename to use a default "
                         "recovery image.\n"))
        << r.err;
}

TEST(Recovery, ALoaderBlockWithoutItsAddressIsRefused) {
    TempDir dir;
    writeFile(dir.file("short"), "LL");
    // A loader block at offset 0 with only 2 data bytes, which the Updater must reject before
    // writing anything, so the ROM reports no regions.
    const std::string package = pack(dir, "rec.bird", {"--block", "0:" + dir.file("short")});
    ASSERT_FALSE(package.empty());
    ImxRom rom(false, dir.file("liveloader.json"));
    UpdaterRun run;
    RunResult r = run({"-U", "-t", "RECOVER", "-s", rom.endpoint, "-d", "5EED0001", "-f", package},
                      rom.usb.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err,
                         "The recovery package is damaged: block 1 at offset 73 (loader) has "
                         "2 data bytes, too few for its load address"))
        << r.err;
    EXPECT_TRUE(contains(rom.report(), "\"regions\": []")) << rom.report();
}

// Whatever the i.MX ROM does wrong ends the run with its reason, and nothing
// is started.
TEST(Recovery, AMisbehavingImxRomEndsTheRun) {
    TempDir dir;
    writeFile(dir.file("ld"), image(3000, 8));
    writeFile(dir.file("fw"), image(1000, 4));
    const std::string package = pack(
        dir, "rec.bird",
        {"--loader", "0x20000000:" + dir.file("ld"), "--firmware", "0x8000:" + dir.file("fw")});
    ASSERT_FALSE(package.empty());
    struct Case {
        std::string fault;
        std::string message;
    } cases[] = {
        {"--silent", "does not answer"},
        {"--garbage", "does not answer"},
        {"--refuse-write", "did not accept the loader"},
        {"--vanish-after=1500", "Could not get Device Identifier"},
    };
    for (const Case& c : cases) {
        const std::string report = dir.file("liveloader.json");
        // A plain Rom so each case passes only --usb-dir and its one fault.
        Rom rom(
            kImxRom,
            [&](const Rom& self) {
                std::vector<std::string> args = {"--usb-dir", self.usb.path()};
                // A fault written as name=value, such as --vanish-after=1500, becomes two
                // arguments; without '=' substr takes the whole text and no value is added.
                const size_t eq = c.fault.find('=');
                args.push_back(c.fault.substr(0, eq));
                if (eq != std::string::npos) args.push_back(c.fault.substr(eq + 1));
                return args;
            },
            "ready serial ");
        UpdaterRun run;
        RunResult r =
            run({"-U", "-t", "RECOVER", "-s", rom.endpoint, "-d", "5EED0001", "-f", package},
                rom.usb.path());
        EXPECT_EQ(r.status, 1) << c.fault;
        EXPECT_TRUE(contains(r.err, c.message)) << c.fault << "\n" << r.err;
        // In every fault case the ROM must report that no liveloader was started.
        EXPECT_TRUE(contains(rom.report(), "\"liveloader\": false")) << c.fault;
    }
}
