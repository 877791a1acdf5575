// -U --verify reads the firmware back after the final reboot; and a module
// that is attached but may not be opened is named as such, with the udev
// rule and group, instead of being reported absent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "discovery_lock.h"
#include "process.h"
#include "tempdir.h"

namespace {

using testsupport::Background;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;

const std::string kZvsim = BUILD_DIR "/sim/zvsim";
const std::string kBirdtool = BUILD_DIR "/tools/birdtool/birdtool";
const std::string kStandIn = BUILD_DIR "/tests/fakes/libzv_libusb_fake.so";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct UsbSim {
    explicit UsbSim(const std::string& module)
        : process({kZvsim, "--usb-dir", usb.path(), "--module", module}) {
        started = !process.waitForLine("started").empty();
    }
    RunOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        RunOptions o;
        o.env = testsupport::PreloadEnvironment(kStandIn);
        o.env.emplace_back("ZV_FAKE_USB_DIR", usb.path());
        o.env.insert(o.env.end(), extra.begin(), extra.end());
        return o;
    }
    TempDir usb;
    Background process;
    bool started = false;
};

// Build 1300, version 2.13.0, for a ZV-Hub8 with its serial number at 0x8010.
std::string package(const TempDir& dir) {
    writeFile(dir.file("ld.bin"), std::string(300, 'L'));
    writeFile(dir.file("fw.bin"), std::string(3000, 'F'));
    const std::string path = dir.file("1300.bird");
    const RunResult r = testsupport::run(
        {kBirdtool, "pack", "-o", path, "--loader", "0x20000000:" + dir.file("ld.bin"),
         "--firmware", "0x8000:" + dir.file("fw.bin"), "--serial-block", "0x8010:0", "--build",
         "1300", "--version", "2.13.0", "--serial", "00000000", "--model", "ZV-Hub8"});
    return r.status == 0 ? path : "";
}

}  // namespace

TEST(Verify, ReadsTheFirmwareBackAfterTheReboot) {
    struct Case {
        const char* comesBack;  // module keys for the firmware after the reboot
        int status;
        const char* shown;
    };
    const Case cases[] = {
        {"next-version=2.13.0,next-build=1300", 0,
         "Module 40F5849A runs firmware 2.13.0 build 1300"},
        // The module comes back with its old firmware.
        {"", 1,
         "Verification failed: the package holds firmware 2.13.0 build 1300, module "
         "40F5849A runs 2.12.5 build 1200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comesBack);
        TempDir dir;
        const std::string bird = package(dir);
        ASSERT_NE(bird, "");
        UsbSim sim(std::string("serial=40F5849A,usb,model=4,version=2.12.5,build=1200,hb-ms=0,") +
                   c.comesBack);
        ASSERT_TRUE(sim.started);
        const RunResult r = testsupport::run(
            {UPDATER_BIN, "-i", dir.path(), "-U", "-d", "40F5849A", "-f", bird, "--verify"},
            sim.options());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, c.shown)) << r.out << r.err;
        EXPECT_EQ(contains(r.out, "Verified: module 40F5849A runs the package's firmware"),
                  c.status == 0)
            << r.out;
    }
}

TEST(Verify, DoesNotApplyToRecovery) {
    const RunResult r = testsupport::run(
        {UPDATER_BIN, "-U", "-t", "RECOVER", "-s", "/dev/null", "-f", "x.bird", "--verify"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "does not apply to -t RECOVER")) << r.err;
}

// The stand-in refuses every open with LIBUSB_ERROR_ACCESS (-3), as libusb
// does for a device node the user may not open.
TEST(UsbPermission, RefusedOpenNamesTheRuleAndGroup) {
    UsbSim sim("serial=40F5849A,usb,hb-ms=0");
    ASSERT_TRUE(sim.started);
    const RunOptions refused = sim.options({{"ZV_FAKE_USB_OPEN_ERROR", "-3"}});
    const std::string hint =
        "USB device 3A11:0004 is attached but cannot be opened: permission denied. Install the "
        "udev rule 70-zentrovia.rules";

    TempDir store;
    RunResult r = testsupport::run({UPDATER_BIN, "-i", store.path(), "-D"}, refused);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, hint)) << r.err;
    EXPECT_TRUE(contains(r.err, "plugdev group")) << r.err;
    EXPECT_TRUE(contains(r.out, "    No devices found.")) << r.out;

    // Without the refusal there is no hint.
    r = testsupport::run({UPDATER_BIN, "-i", store.path(), "-D"}, sim.options());
    EXPECT_FALSE(contains(r.err, "permission denied")) << r.err;

    // An update says why it cannot connect (after looking on Ethernet too).
    testsupport::StandardPortsLock lock;
    TempDir dir;
    const std::string bird = package(dir);
    r = testsupport::run({UPDATER_BIN, "-i", store.path(), "-U", "-d", "40F5849A", "-f", bird},
                         refused);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, hint)) << r.err;
    EXPECT_FALSE(contains(r.err, "Failed to connect")) << r.err;
}
