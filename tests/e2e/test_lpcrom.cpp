// The NXP ISP client against the simulated LPC17xx boot ROM over its
// pseudo-terminal: synchronisation and identification, flashing through the
// RAM buffer, checksum retries, refusals, hostile and dead lines, and the
// port errors Connect names. One test speaks the wire itself, so the
// simulator is checked against the protocol and not only against the client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NXPSerial.h"
#include "process.h"
#include "tempdir.h"

namespace {

using testsupport::Background;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const std::string kRom = BUILD_DIR "/sim/lpcrom/zvlpcrom";
constexpr unsigned kRam = NXPSerialClass::WRITE_ADDRESS;
// The sync dialogue's bytes from the host: "?", "Synchronized\r\n", "14746\r\n".
constexpr int kSyncBytes = 1 + 14 + 7;

struct Rom {
    explicit Rom(std::vector<std::string> args) {
        args.insert(args.end(), {"--report", report});
        args.insert(args.begin(), kRom);
        process = std::make_unique<Background>(args);
        const std::string line = process->waitForLine("ready lpc ");
        path = line.substr(line.rfind(' ') + 1);
    }
    // Stops the simulator and returns its report.
    std::string finalReport() {
        process->stop();
        return testsupport::readFile(report);
    }

    TempDir dir;
    std::string report = dir.file("report.json");
    std::unique_ptr<Background> process;
    std::string path;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

Bytes pattern(size_t count, unsigned seed) {
    Bytes b(count);
    for (size_t i = 0; i < count; ++i) b[i] = static_cast<uint8_t>((i * 7 + seed + i / 251) & 0xFF);
    return b;
}

std::string sha256Of(const Bytes& bytes) {
    TempDir dir;
    testsupport::writeFile(dir.file("image"), std::string(bytes.begin(), bytes.end()));
    const testsupport::RunResult r = testsupport::run({"sha256sum", dir.file("image")});
    return r.out.substr(0, 64);
}

// Connected and synchronised, or the test stops.
void syncTo(NXPSerialClass& isp, const std::string& path, unsigned baud = 115200) {
    ASSERT_EQ(isp.Connect(path.c_str(), baud), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
}

// The host end of the line, raw: what a terminal program would see.
class Wire {
  public:
    explicit Wire(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Wire() { close(fd_); }
    // Sends `request` and collects the answer until `expected.size()` bytes
    // came or the line stayed quiet.
    std::string exchange(const std::string& request, size_t expected) {
        EXPECT_EQ(write(fd_, request.data(), request.size()), ssize_t(request.size()));
        std::string got;
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (got.size() < expected && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buffer[256];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, size_t(n));
        }
        return got;
    }

  private:
    int fd_ = -1;
};

}  // namespace

TEST(LpcRom, SpeaksTheIspDialogueOnTheWire) {
    Rom rom({"--uid", "1,2,A,FFFFFFFF"});
    Wire wire(rom.path);
    const struct {
        const char* request;
        const char* answer;
    } steps[] = {
        {"?", "Synchronized\r\n"},
        {"Synchronized\r\n", "Synchronized\r\nOK\r\n"},  // echo, then OK
        {"14746\r\n", "14746\r\nOK\r\n"},
        {"N\r\n", "N\r\n0\r\n1\r\n2\r\n10\r\n4294967295\r\n"},
        {"P 0 1\r\n", "P 0 1\r\n15\r\n"},    // CMD_LOCKED
        {"U 1234\r\n", "U 1234\r\n16\r\n"},  // INVALID_CODE
        {"U 23130\r\n", "U 23130\r\n0\r\n"},
        {"E 0 0\r\n", "E 0 0\r\n9\r\n"},    // not prepared
        {"P 0 30\r\n", "P 0 30\r\n7\r\n"},  // INVALID_SECTOR
        {"P 0 0\r\n", "P 0 0\r\n0\r\n"},
        {"E 0 0\r\n", "E 0 0\r\n0\r\n"},
        {"E 0 0\r\n", "E 0 0\r\n9\r\n"},                  // the erase used the preparation up
        {"W 268439552 3\r\n", "W 268439552 3\r\n6\r\n"},  // COUNT_ERROR
        {"W 268439552 4\r\n", "W 268439552 4\r\n0\r\n"},
        {"$`0`0`0``\r\n", "$`0`0`0``\r\n"},  // 01 00 10 01: echoed, no answer yet
        {"18\r\n", "18\r\nOK\r\n"},          // their sum
        {"A 0\r\n", "A 0\r\n0\r\n"},         // the last echoed line
        {"R 268439552 4\r\n", "0\r\n$`0`0`0``\r\n18\r\n"},
        {"OK\r\n", ""},
        {"Z\r\n", "1\r\n"},  // INVALID_COMMAND
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.request);
        EXPECT_EQ(wire.exchange(s.request, std::string(s.answer).size()), s.answer);
    }
}

// A noisy line: the chosen bytes are damaged (bit 0x20 flipped) on their way
// in, before the ROM reads them, or on their way out.
TEST(LpcRom, NoisyLineDamagesTheChosenBytes) {
    struct Step {
        const char* request;
        const char* answer;
    };
    auto afterSync = [](std::vector<Step> steps) {
        steps.insert(steps.begin(), {{"?", "Synchronized\r\n"},
                                     {"Synchronized\r\n", "Synchronized\r\nOK\r\n"},
                                     {"14746\r\n", "14746\r\nOK\r\n"}});
        return steps;
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<Step> steps;
        const char* counts;
    } cases[] = {
        // Bytes 39 (the first UU character of the data line) and 68 ("J").
        {"received",
         {"--corrupt-at", std::to_string(kSyncBytes + 17) + "," + std::to_string(kSyncBytes + 46)},
         afterSync({{"W 268439552 4\r\n", "W 268439552 4\r\n0\r\n"},
                    {"$`0`0`0``\r\n", "$@0`0`0``\r\n"},  // echoed as the ROM read it
                    {"18\r\n", "18\r\nRESEND\r\n"},
                    {"$`0`0`0``\r\n", "$`0`0`0``\r\n"},
                    {"18\r\n", "18\r\nOK\r\n"},
                    {"J\r\n", "j\r\n1\r\n"}}),  // INVALID_COMMAND
         "\"corrupted\": 2,\n  \"corruptedSent\": 0"},
        // Byte 1 ("S") and 29 (the "O" of the first OK).
        {"sent",
         {"--corrupt-sent-at", "1,29"},
         {{"?", "synchronized\r\n"},
          {"Synchronized\r\n", "Synchronized\r\noK\r\n"},
          {"14746\r\n", "14746\r\nOK\r\n"},
          {"J\r\n", "J\r\n0\r\n637615927\r\n"}},
         "\"corrupted\": 2,\n  \"corruptedSent\": 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rom rom(c.args);
        Wire wire(rom.path);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.request);
            EXPECT_EQ(wire.exchange(s.request, std::string(s.answer).size()), s.answer);
        }
        const std::string report = rom.finalReport();
        EXPECT_TRUE(contains(report, c.counts)) << report;
    }
    const testsupport::RunResult bad = testsupport::run({kRom, "--corrupt-at", "0"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(contains(bad.err, "bad --corrupt-at")) << bad.err;
}

TEST(LpcRom, ConnectSyncAndIdentify) {
    // Paced at the chosen rate as well as unpaced: the reply waits follow the rate.
    for (unsigned baud : {115200u, 9600u}) {
        SCOPED_TRACE(baud);
        Rom rom({"--uid", "DEADBEEF,0,12345678,9ABCDEF0", "--part", "26113F37", "--baud",
                 std::to_string(baud), "--paced"});
        NXPSerialClass isp;
        syncTo(isp, rom.path, baud);
        ASSERT_EQ(isp.GetDeviceID(), aErrNone);
        EXPECT_EQ(isp.DeviceID(), (std::array<uint32_t, 4>{0xDEADBEEF, 0, 0x12345678, 0x9ABCDEF0}));
        long part = 0;
        EXPECT_EQ(isp.GetPartNumber(&part), aErrNone);
        EXPECT_EQ(part, 0x26113F37);
        unsigned char major = 0, minor = 0;
        EXPECT_EQ(isp.GetBootLoaderVersion(&major, &minor), aErrNone);
        EXPECT_EQ(major * 100 + minor, 401);
        isp.Disconnect();
        const std::string report = rom.finalReport();
        EXPECT_TRUE(contains(report, "\"hostSpeeds\": [" + std::to_string(baud) + "]")) << report;
        EXPECT_TRUE(contains(report, "\"phase\": \"command\"")) << report;
    }
}

TEST(LpcRom, ProgramsFlashThroughTheRamBuffer) {
    Rom rom({"--fill", "00"});  // a bricked part: nothing reads erased before E
    NXPSerialClass isp;
    syncTo(isp, rom.path);
    ASSERT_EQ(isp.Unlock(), aErrNone);
    ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(isp.Erase(0, 29), aErrNone);

    // Three chunks at 0x1F00 (spanning sectors 1 and 2), the first with echo on.
    const Bytes image = pattern(4096 + 4096 + 1024, 3);
    const unsigned base = 0x1F00;
    for (size_t offset = 0; offset < image.size(); offset += 4096) {
        if (offset == 4096) {
            ASSERT_EQ(isp.SetEcho(false), aErrNone);
        }
        const unsigned chunk = std::min<unsigned>(4096, unsigned(image.size() - offset));
        const unsigned address = base + unsigned(offset);
        ASSERT_EQ(isp.Write(kRam, chunk, image.data() + offset), aErrNone);
        ASSERT_EQ(isp.Prepare(NXPSerialClass::SectorFromAddress(address),
                              NXPSerialClass::SectorFromAddress(address + chunk - 1)),
                  aErrNone);
        ASSERT_EQ(isp.CopyToFlash(address, kRam, NXPSerialClass::CopyLength(chunk)), aErrNone);
    }
    Bytes back(256);
    ASSERT_EQ(isp.Read(base + 4096, 256, back.data()), aErrNone);
    EXPECT_EQ(back, Bytes(image.begin() + 4096, image.begin() + 4096 + 256));
    ASSERT_EQ(isp.ExecuteFrom(0), aErrNone);
    isp.Disconnect();

    Bytes flash(512 * 1024, 0xFF);
    std::copy(image.begin(), image.end(), flash.begin() + base);
    const std::string report = rom.finalReport();
    EXPECT_TRUE(contains(report, "\"sha256\": \"" + sha256Of(flash) +
                                     "\", \"written\": [{"
                                     "\"address\": 7936, \"length\": 9216"))
        << report;
    EXPECT_TRUE(contains(report, "\"erases\": [{\"first\": 0, \"last\": 29}]")) << report;
    // Copies in order, each into its sectors, none onto bytes left unerased.
    size_t at = 0;
    for (const char* copy : {"\"flash\": 7936, \"ram\": 268439552, \"count\": 4096, "
                             "\"firstSector\": 1, \"lastSector\": 2, \"notErased\": false",
                             "\"flash\": 12032, \"ram\": 268439552, \"count\": 4096, "
                             "\"firstSector\": 2, \"lastSector\": 3, \"notErased\": false",
                             "\"flash\": 16128, \"ram\": 268439552, \"count\": 1024, "
                             "\"firstSector\": 3, \"lastSector\": 4, \"notErased\": false"}) {
        at = report.find(copy, at);
        EXPECT_NE(at, std::string::npos) << copy << "\n" << report;
    }
    EXPECT_TRUE(contains(report, "\"echo\": false")) << report;
    EXPECT_TRUE(contains(report, "\"lastGo\": 0,")) << report;
    EXPECT_TRUE(contains(report, "\"phase\": \"running\"")) << report;
}

TEST(LpcRom, WriteChecksumsAreResentWithinTheAllowance) {
    // 4000 bytes: five checksum blocks (20, 20, 20, 20 and 9 lines).
    const struct {
        const char* resend;
        aErr result;
        const char* resends;
    } cases[] = {
        {"1", aErrNone, "\"resends\": 1,"},
        {"2,3", aErrNone, "\"resends\": 2,"},
        {"1,2,3", aErrTimeout, "\"resends\": 3,"},  // the third failure ends the transfer
        {"4,6,7", aErrTimeout, "\"resends\": 3,"},  // shared by all blocks of the transfer
    };
    const Bytes data = pattern(4000, 11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resend);
        Rom rom({"--resend", c.resend});
        NXPSerialClass isp;
        syncTo(isp, rom.path);
        EXPECT_EQ(isp.Write(kRam, unsigned(data.size()), data.data()), c.result);
        if (c.result == aErrNone) {
            Bytes back(data.size());
            ASSERT_EQ(isp.Read(kRam, unsigned(back.size()), back.data()), aErrNone);
            EXPECT_EQ(back, data);
        }
        isp.Disconnect();
        const std::string report = rom.finalReport();
        EXPECT_TRUE(contains(report, c.resends)) << report;
    }
}

TEST(LpcRom, RefusingStatusesFailTheCommand) {
    // "10" ends in the digit of success; it must still read as a refusal.
    for (bool echo : {true, false}) {
        for (const char* status : {"10", "19", "15", "0"}) {
            SCOPED_TRACE(std::string(status) + (echo ? " echo" : " no echo"));
            Rom rom({"--refuse", std::string("U=") + status});
            NXPSerialClass isp;
            syncTo(isp, rom.path);
            if (!echo) {
                ASSERT_EQ(isp.SetEcho(false), aErrNone);
            }
            EXPECT_EQ(isp.Unlock(), std::string(status) == "0" ? aErrNone : aErrParam);
        }
    }
}

TEST(LpcRom, DeadOrBabblingLinesEndInAnErrorPromptly) {
    const Bytes data = pattern(2000, 5);
    // "A 0\r\n" follows the sync dialogue where echo is switched off.
    const int echoOff = kSyncBytes + 5;
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool identify;              // else switch echo off and write 2000 bytes
        std::vector<aErr> results;  // empty: any error, noise may end any step
    } cases[] = {
        {"silent", {"--silent"}, true, {aErrNotReady}},
        {"noise", {"--garbage"}, true, {aErrConnection}},
        {"noise after sync", {"--garbage-after", std::to_string(kSyncBytes)}, true, {}},
        // The hang-up, or the reply wait running out first on a loaded machine.
        {"cut during a write",
         {"--cut-after", std::to_string(echoOff + 600)},
         false,
         {aErrIO, aErrNotReady}},
        {"noise during a write", {"--garbage-after", std::to_string(echoOff + 400)}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rom rom(c.args);
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(rom.path.c_str(), 115200), aErrNone);
        const auto start = Clock::now();
        aErr err = isp.Sync();
        if (err == aErrNone && c.identify) err = isp.GetDeviceID();
        if (err == aErrNone && !c.identify) {
            ASSERT_EQ(isp.SetEcho(false), aErrNone);
            err = isp.Write(kRam, 2000, data.data());
        }
        if (!c.results.empty())
            EXPECT_NE(std::find(c.results.begin(), c.results.end(), err), c.results.end()) << err;
        else
            EXPECT_NE(err, aErrNone);
        EXPECT_LT(secondsSince(start), 20.0);
    }
}

TEST(LpcRom, ReadThatBringsNoDataEnds) {
    Rom rom({"--empty-reads"});
    NXPSerialClass isp;
    syncTo(isp, rom.path);
    Bytes buffer(64);
    EXPECT_EQ(isp.Read(0, 64, buffer.data()), aErrParse);
}

TEST(LpcRom, ConnectNamesWhyAPortCannotBeUsed) {
    TempDir dir;
    testsupport::writeFile(dir.file("plain"), "not a terminal");
    NXPSerialClass isp;
    EXPECT_EQ(isp.Connect(dir.file("ttyMissing").c_str(), 115200), aErrNotFound);
    EXPECT_EQ(isp.Connect(dir.file("plain").c_str(), 115200), aErrIO);
    EXPECT_EQ(isp.Connect(dir.path().c_str(), 115200), aErrIO);
    EXPECT_FALSE(isp.IsConnected());

    Rom rom({});
    // Held by another updater.
    NXPSerialClass first;
    ASSERT_EQ(first.Connect(rom.path.c_str(), 115200), aErrNone);
    EXPECT_EQ(isp.Connect(rom.path.c_str(), 115200), aErrBusy);
    first.Disconnect();
    EXPECT_EQ(isp.Connect(rom.path.c_str(), 115200), aErrNone) << "released on disconnect";
    isp.Disconnect();

    // Held by another process.
    Background holder(
        {"sh", "-c", "exec 9<>\"$0\"; flock -n 9 && echo locked && exec sleep 30", rom.path});
    ASSERT_NE(holder.waitForLine("locked"), "");
    EXPECT_EQ(isp.Connect(rom.path.c_str(), 115200), aErrBusy);
    holder.stop();
}
