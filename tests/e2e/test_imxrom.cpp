// The SDP loader against the simulated i.MX boot ROM (zvimxrom), over a
// pseudo-terminal and over HID through the hidapi stand-in. The loader runs in
// a child of this test with the hidapi and libusb stand-ins preloaded, so the
// shipped code paths run unchanged down to the hardware boundary; after a
// jump the child finds the liveloader on USB and reads its identifier.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HID_SDPLoader.h"
#include "Module.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "aDefs.h"
#include "autoGen_SystemClass_CPP.h"
#include "process.h"
#include "tempdir.h"

using namespace Veltrina::Zentrovia;
using testsupport::Background;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kRom = BUILD_DIR "/sim/imxrom/zvimxrom";
constexpr const char* kStandIns = BUILD_DIR
    "/tests/fakes/hidapi_fake/libzv_hidapi_fake.so " BUILD_DIR "/tests/fakes/libzv_libusb_fake.so";
constexpr uint32_t kLoadAddress = 0x20000000;

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + 17) ^ (i >> 8));
    return b;
}

// ---- the child: one SDPLoader session, steps from the environment ----

// Up to 15 tries a second apart, as recovery looks for a started loader.
void identify() {
    Module module(0, 0);
    aEtherConfig direct{};
    direct.enabled = 0;
    module.setConfig(direct);
    aErr err = aErrConnection;
    for (int attempt = 0; attempt < 15 && err != aErrNone; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::seconds(1));
        err = module.discoverAndConnect(USB, 0xDEADDEAD);
    }
    std::printf("connect %u\n", static_cast<unsigned>(err));
    if (err != aErrNone) return;
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t word = 0;
        const aErr e = system.getUEI32(39, i, &word);
        std::printf("identifier %u %u %08X\n", i, static_cast<unsigned>(e), word);
    }
    module.disconnect();
}

int runSteps() {
    const std::string port = getenv("ZV_IMX_PORT");
    SDPLoader loader;
    if (port == "USB")
        loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
    else
        loader.setLoader(new Serial_SDPLoader(port.c_str()));
    std::printf("init %u\n", static_cast<unsigned>(loader.init()));
    std::istringstream steps(getenv("ZV_IMX_STEPS"));
    for (std::string step; std::getline(steps, step, ',');) {
        if (step.rfind("write=", 0) == 0) {
            const size_t size = std::stoul(step.substr(6));
            std::printf("write %d\n", loader.writeLoader(pattern(size), kLoadAddress));
        } else if (step == "fingerprint") {
            unsigned long fingerprint = 0;
            const int result = loader.getFingerprint(fingerprint);
            std::printf("fingerprint %d %016lX\n", result, fingerprint);
        } else if (step.rfind("jump=", 0) == 0) {
            loader.startLoader(static_cast<unsigned>(std::stoul(step.substr(5), nullptr, 16)));
            std::printf("jumped\n");
        } else if (step == "identify") {
            identify();
        }
        std::fflush(stdout);
    }
    return 0;
}

[[maybe_unused]] const int kChild = [] {
    if (!getenv("ZV_IMX_STEPS")) return 0;
    const int status = runSteps();
    std::fflush(stdout);
    std::exit(status);
}();

// ---- the test side ----

enum class Via { Serial, Hid };

const char* name(Via via) {
    return via == Via::Serial ? "serial" : "hid";
}

void PrintTo(Via via, std::ostream* os) {
    *os << name(via);
}

std::string sha256Of(const Bytes& bytes) {
    TempDir dir;
    testsupport::writeFile(dir.file("image"), std::string(bytes.begin(), bytes.end()));
    const RunResult r = testsupport::run({"sha256sum", dir.file("image")});
    return r.out.substr(0, 64);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One boot ROM on the chosen transport, with its report and device folders.
struct Rom {
    Rom(Via via, std::vector<std::string> args, bool liveloader = false) : via(via) {
        args.insert(args.begin(), {kRom, "--report", files.file("report.json")});
        if (via == Via::Hid) args.insert(args.end(), {"--hid", hid.path()});
        if (liveloader) args.insert(args.end(), {"--usb-dir", usb.path()});
        process = std::make_unique<Background>(args);
        started = !process->waitForLine("started").empty();
        const std::string line = process->waitForLine("ready serial ", 1);
        if (!line.empty()) pty = line.substr(std::string("ready serial ").size());
    }
    // Runs the steps in a child with the stand-ins preloaded.
    RunResult run(const std::string& steps) {
        RunOptions options;
        const char* asan = getenv("ASAN_OPTIONS");
        options.env = {
            {"ZV_IMX_STEPS", steps},
            {"ZV_IMX_PORT", via == Via::Hid ? "USB" : pty},
            {"ZV_FAKE_HID_DIR", hid.path()},
            {"ZV_FAKE_USB_DIR", usb.path()},
            {"LD_PRELOAD", kStandIns},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
        options.timeoutSeconds = 90;
        RunResult r = testsupport::run({"/proc/self/exe"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    // Stops the ROM and returns its report; its output is read to the end.
    std::string report() {
        kill(process->pid(), SIGTERM);
        process->waitForLine("report ");
        EXPECT_EQ(process->stop(), 0) << "the ROM's exit status";
        return testsupport::readFile(files.file("report.json"));
    }

    Via via;
    TempDir files, hid, usb;
    std::unique_ptr<Background> process;
    bool started = false;
    std::string pty;
};

class ImxRom : public ::testing::TestWithParam<Via> {};

TEST_P(ImxRom, WrittenLoaderLandsInRamWithItsHash) {
    Rom rom(GetParam(), {});
    ASSERT_TRUE(rom.started);
    const RunResult r = rom.run("write=5000");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "init 0\nwrite 0\n") << r.err;

    const std::string report = rom.report();
    EXPECT_TRUE(contains(report,
                         "{\"address\": \"0x20000000\", \"size\": 5000, \"expected\": 5000, "
                         "\"complete\": true, \"sha256\": \"" +
                             sha256Of(pattern(5000)) + "\"}"))
        << report;
    EXPECT_TRUE(contains(report, "\"commands\": {\"error_status\": 1, \"write_file\": 1}"))
        << report;
    // Over HID the data goes in reports of 1024 bytes behind id 2; over
    // serial only the raw bytes travel: two 16-byte commands and the file.
    EXPECT_TRUE(
        contains(report, GetParam() == Via::Hid
                             ? "\"packets\": 7,\n  \"data_reports\": [1025, 1025, 1025, 1025, 905]"
                             : "\"bytes_in\": 5032,\n  \"packets\": 2"))
        << report;
}

TEST_P(ImxRom, FingerprintIsTheTwoFuseWords) {
    Rom rom(GetParam(), {"--fuse0", "A1B2C3D4", "--fuse1", "0F1E2D3C"});
    ASSERT_TRUE(rom.started);
    const RunResult r = rom.run("fingerprint");
    EXPECT_EQ(r.out, "init 0\nfingerprint 0 0F1E2D3CA1B2C3D4\n") << r.err;
}

TEST_P(ImxRom, JumpIntoTheLoaderStartsTheLiveloaderOnUsb) {
    Rom withLoader(GetParam(), {"--identifier", "11111111:22222222:33333333:44444444"}, true);
    ASSERT_TRUE(withLoader.started);
    const RunResult r = withLoader.run("write=4096,jump=20000400,identify");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out,
              "init 0\nwrite 0\njumped\nconnect 0\nidentifier 0 0 11111111\n"
              "identifier 1 0 22222222\nidentifier 2 0 33333333\nidentifier 3 0 44444444\n")
        << r.err;

    const std::string report = withLoader.report();
    EXPECT_TRUE(contains(report, "\"jumped_to\": \"0x20000400\"")) << report;
    // The liveloader ends with the ROM.
    const std::string& out = withLoader.process->output();
    EXPECT_TRUE(contains(out, "jump 0x20000400 loader\n")) << out;
    EXPECT_TRUE(contains(out, "liveloader ready usb DEADDEAD")) << out;
    EXPECT_TRUE(contains(out, "liveloader exited 0\n")) << out;
    EXPECT_EQ(testsupport::run({"ls", withLoader.usb.path()}).out, "");
}

INSTANTIATE_TEST_SUITE_P(Transports, ImxRom, ::testing::Values(Via::Serial, Via::Hid),
                         [](const auto& info) { return std::string(name(info.param)); });

// A misbehaving boot ROM: every transfer ends with its numeric result, and
// within the child's time limit.
struct Fault {
    const char* name;
    std::vector<std::string> args;
    const char* expected;  // the child's output
};

void PrintTo(const Fault& fault, std::ostream* os) {
    *os << fault.name;
}

class ImxRomFault : public ::testing::TestWithParam<std::tuple<Via, Fault>> {};

TEST_P(ImxRomFault, EndsWithItsNumericResult) {
    const auto& [via, fault] = GetParam();
    Rom rom(via, fault.args);
    ASSERT_TRUE(rom.started);
    const RunResult r = rom.run("write=3000,fingerprint");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, fault.expected) << r.err;
}

const Fault kFaults[] = {
    {"silent", {"--silent"}, "init 0\nwrite 2\nfingerprint 2 0000000000000000\n"},
    {"garbage", {"--garbage"}, "init 0\nwrite 2\nfingerprint 2 0000000000000000\n"},
    // Every reply a byte short: 7 bytes over serial, 69 over HID.
    {"short", {"--short-reply", "all"}, "init 0\nwrite 2\nfingerprint 2 0000000000000000\n"},
    {"short_register",
     {"--short-reply", "read"},
     "init 0\nwrite 0\nfingerprint 7 0000000000000000\n"},
    {"refused_write", {"--refuse-write"}, "init 0\nwrite 4\nfingerprint 0 9ABCDEF012345678\n"},
    // Gone in the middle of the file.
    {"vanishing", {"--vanish-after", "1500"}, "init 0\nwrite 4\nfingerprint 2 0000000000000000\n"},
};

INSTANTIATE_TEST_SUITE_P(Faults, ImxRomFault,
                         ::testing::Combine(::testing::Values(Via::Serial, Via::Hid),
                                            ::testing::ValuesIn(kFaults)),
                         [](const auto& info) {
                             return std::string(name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// At 115200 baud a file's bytes reach the ROM long after the host's writes
// returned; the final reply is still read.
TEST(ImxRomSerialLine, ReplyToALargeFileIsAwaitedUntilTheLineHasCarriedIt) {
    Rom rom(Via::Serial, {"--paced", "115200"});
    ASSERT_TRUE(rom.started);
    const RunResult r = rom.run("write=16384,fingerprint");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "init 0\nwrite 0\nfingerprint 0 9ABCDEF012345678\n") << r.err;
    EXPECT_TRUE(contains(rom.report(), "\"size\": 16384, \"expected\": 16384, \"complete\": true"));
}

}  // namespace
