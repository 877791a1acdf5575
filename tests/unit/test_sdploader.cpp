// The SDP loader's packets and its handling of replies, through a scripted
// transport; the HID and serial transports' reply checks; the serial
// transport's writes and opening on pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "log_capture.h"
#include "tempdir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Filler bytes that vary from one position to the next, so a misplaced or lost byte in a packet
// makes the comparison fail.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 31 + 7);
    return b;
}

// A reply in the serial layout: security status, then the value word.
Bytes reply(uint32_t value) {
    // Four status bytes, followed by `value` least significant byte first.
    Bytes b = {0x56, 0x78, 0x78, 0x56};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return b;
}

// Records every packet; answers each read from a script the test sets up.
// Its reply check is the serial one (at least 8 bytes, the word at 4).
struct ScriptedTransport : SDPLoader_Interface {
    bool opens = true;
    std::vector<Bytes> written;
    // The wait passed to each readData, in call order. Tests compare this to check when the loader
    // waits for a reply and when it only looks for one.
    std::vector<unsigned> readWaits;
    // Called for every read with the packets written so far; returns the reply.
    std::function<Bytes(const std::vector<Bytes>&, unsigned ms)> device;
    // Set by a test to learn whether the loader destroyed the transport it kept.
    bool* destroyed = nullptr;

    ~ScriptedTransport() override {
        if (destroyed) *destroyed = true;
    }
    bool init() override { return opens; }
    ssize_t writeData(const Bytes& packet) override {
        written.push_back(packet);
        return static_cast<ssize_t>(packet.size());
    }
    ssize_t readData(Bytes& buffer, unsigned ms) override {
        readWaits.push_back(ms);
        const Bytes r = device ? device(written, ms) : Bytes{};
        buffer.insert(buffer.end(), r.begin(), r.end());
        return static_cast<ssize_t>(r.size());
    }
    // Word positions other than the first are refused. The word is ORed into `word`, the same as
    // the serial transport does.
    bool getDataFromBuffer(const Bytes& r, unsigned offset, unsigned& word) override {
        if (r.size() < 8 || offset != 0) return false;
        word |= r[4] | r[5] << 8 | r[6] << 16 | static_cast<unsigned>(r[7]) << 24;
        return true;
    }
};

// Returns 0 for anything that is not a command packet of full size behind report 1, such as a data
// packet. Callers can then fall through to the default case.
uint16_t commandOf(const Bytes& packet) {
    return packet.size() == SDPLoader::kCommandPacketSize && packet[0] == 1
               ? static_cast<uint16_t>(packet[1] << 8 | packet[2])
               : 0;
}

// A boot ROM in script form: answers status and register reads, stays
// quiet during a file and answers its end with `fileStatus`.
Bytes wellBehaved(const std::vector<Bytes>& written, unsigned ms,
                  uint32_t fileStatus = 0x88888888) {
    // A zero wait is the loader checking for early replies between data packets. An empty reply
    // there makes it look as if the device stayed quiet.
    if (written.empty() || ms == 0) return {};
    const Bytes& last = written.back();
    switch (commandOf(last)) {
        case SDPLoader::kCmdErrorStatus:
            return reply(0xF0F0F0F0);
        case SDPLoader::kCmdReadRegister: {
            // Reads the big-endian address from the command. Fingerprint reads at 0x401F4410 get
            // 0x11223344 and any other address gets 0x55667788; the fingerprint test checks these
            // two values.
            const uint32_t address = last[3] << 24 | last[4] << 16 | last[5] << 8 | last[6];
            return reply(address == 0x401F4410 ? 0x11223344 : 0x55667788);
        }
        default:
            // Any other command, such as a write-file command, gets no reply of its own. Only a
            // read after a data packet answers.
            return last[0] == SDPLoader::kReportData ? reply(fileStatus) : Bytes{};
    }
}

struct Loader {
    SDPLoader loader;
    // The loader takes ownership when setLoader accepts this, and deletes it along with itself.
    // The ownership test shows this with its destroyed flag.
    ScriptedTransport* transport = new ScriptedTransport;
    Loader() { loader.setLoader(transport); }
};

TEST(SdpPackets, CommandsAreLaidOutBigEndianBehindReportOne) {
    EXPECT_EQ(SDPLoader::commandPacket(SDPLoader::kCmdWriteFile, 0x20000000, 0x20, 4096),
              (Bytes{0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x10, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(SDPLoader::commandPacket(SDPLoader::kCmdJump, 0x20000400, 0, 0),
              (Bytes{0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDPLoader::commandPacket(SDPLoader::kCmdReadRegister, 0x401F4410, 0x20, 4),
              (Bytes{0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
    // A data packet carries at most 1024 bytes behind report 2, so only the first 1024 of the 3000
    // are used.
    const Bytes data = SDPLoader::dataPacket(pattern(3000).data(), 3000);
    EXPECT_EQ(data.size(), 1025u);
    EXPECT_EQ(data[0], 2);
}

TEST(SdpLoader, WritesAnImageInPacketsOf1024BytesAfterTheWriteCommand) {
    Loader l;
    l.transport->device = [](const std::vector<Bytes>& w, unsigned ms) {
        return wellBehaved(w, ms);
    };
    const Bytes image = pattern(2500);
    EXPECT_EQ(l.loader.writeLoader(image, 0x20000000), SDPLoader::kOk);

    const std::vector<Bytes>& w = l.transport->written;
    // One error-status command, one write-file command, then 2500 bytes split as 1024, 1024 and
    // 452 into three data packets.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(commandOf(w[0]), SDPLoader::kCmdErrorStatus);
    EXPECT_EQ(w[1], SDPLoader::commandPacket(SDPLoader::kCmdWriteFile, 0x20000000, 0x20, 2500));
    Bytes sent;
    std::vector<size_t> sizes;
    for (size_t i = 2; i < w.size(); ++i) {
        EXPECT_EQ(w[i][0], SDPLoader::kReportData);
        sizes.push_back(w[i].size());
        sent.insert(sent.end(), w[i].begin() + 1, w[i].end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1025, 1025, 453}));
    EXPECT_EQ(sent, image);
    // Each data packet is preceded by a look for early replies; the final
    // reply gets the full wait.
    EXPECT_EQ(l.transport->readWaits, (std::vector<unsigned>{100, 0, 0, 0, 100}));
}

// Both writing a file and reading the fingerprint go through these fake devices. An outcome in one
// does not have to match the other.
TEST(SdpLoader, NumericResultsFollowTheBootRomsReplies) {
    const struct {
        const char* name;
        std::function<Bytes(const std::vector<Bytes>&, unsigned)> device;
        int writeResult;
        int fingerprintResult;
    } cases[] = {
        {"silent", [](const std::vector<Bytes>&, unsigned) { return Bytes{}; },
         SDPLoader::kNoAnswer, SDPLoader::kNoAnswer},
        {"seven-byte replies",
         [](const std::vector<Bytes>& w, unsigned ms) {
             // Dropping one byte leaves replies of 7 bytes, which getDataFromBuffer refuses, so
             // both operations report no answer.
             Bytes r = wellBehaved(w, ms);
             if (!r.empty()) r.pop_back();
             return r;
         },
         SDPLoader::kNoAnswer, SDPLoader::kNoAnswer},
        {"talks during the file",
         [](const std::vector<Bytes>& w, unsigned ms) {
             // An error report after the second data packet.
             size_t data = 0;
             for (const Bytes& p : w) data += p[0] == SDPLoader::kReportData;
             // The zero-wait check before the third data packet sees two data packets already
             // written. A reply there aborts the write, while the fingerprint read sends no data
             // and succeeds.
             return ms == 0 && data == 2 ? reply(0x12345678) : wellBehaved(w, ms);
         },
         SDPLoader::kDataDuringTransfer, SDPLoader::kOk},
        {"refuses the file",
         [](const std::vector<Bytes>& w, unsigned ms) { return wellBehaved(w, ms, 0xE1E1E1E1); },
         SDPLoader::kTransferFailed, SDPLoader::kOk},
        {"register reply cut short",
         [](const std::vector<Bytes>& w, unsigned ms) {
             Bytes r = wellBehaved(w, ms);
             // Only register replies are cut short. The status check still passes, so only the
             // fingerprint fails.
             if (commandOf(w.back()) == SDPLoader::kCmdReadRegister) r.resize(7);
             return r;
         },
         SDPLoader::kOk, SDPLoader::kBadRegisterReply},
    };
    for (const auto& c : cases) {
        // Two separate loaders, so the write's packets do not show up in the history the read's
        // device script sees.
        Loader write, read;
        write.transport->device = c.device;
        read.transport->device = c.device;
        EXPECT_EQ(write.loader.writeLoader(pattern(3000), 0x20000000), c.writeResult) << c.name;
        unsigned long fingerprint = 0;
        EXPECT_EQ(read.loader.getFingerprint(fingerprint), c.fingerprintResult) << c.name;
        if (c.fingerprintResult == SDPLoader::kOk) {
            // The register at 0x401F4410 supplies the low 32 bits and the other register the high
            // 32 bits.
            EXPECT_EQ(fingerprint, 0x5566778811223344ul) << c.name;
        }
    }
}

TEST(SdpLoader, ConnectionCheckTriesTheStatusFiveTimesAndLogsTheFailure) {
    testsupport::LogCapture log(DEBUG_iMXSerial);
    Loader l;
    unsigned long fingerprint = 0;
    // No device script is set, so every read is empty.
    EXPECT_EQ(l.loader.getFingerprint(fingerprint), SDPLoader::kNoAnswer);
    ASSERT_EQ(l.transport->written.size(), 5u);
    for (const Bytes& p : l.transport->written)
        EXPECT_EQ(p, SDPLoader::commandPacket(SDPLoader::kCmdErrorStatus, 0, 0, 0));
    const std::string text = log.text();
    // The debug log records each packet's size and its bytes.
    EXPECT_NE(text.find("bytesWritten: 17\n1 5 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Error: No ack from iMX device\n"), std::string::npos) << text;
}

TEST(SdpLoader, JumpSendsTheStartAddressAndIgnoresTheReply) {
    Loader l;
    // A reply too short to hold a word, which the jump does not check.
    l.transport->device = [](const std::vector<Bytes>&, unsigned) { return Bytes{1, 2, 3}; };
    l.loader.startLoader(0x20000400);
    ASSERT_EQ(l.transport->written.size(), 1u);
    EXPECT_EQ(l.transport->written[0],
              SDPLoader::commandPacket(SDPLoader::kCmdJump, 0x20000400, 0, 0));
    // One read with the full 100 ms wait, and no retry.
    EXPECT_EQ(l.transport->readWaits, std::vector<unsigned>{100});
}

TEST(SdpLoader, KeepsItsFirstTransportAndReportsOpenFailures) {
    SDPLoader none;
    // Without a transport, init reports a memory error instead of failing on a null pointer.
    EXPECT_EQ(none.init(), aErrMemory);
    EXPECT_FALSE(none.setLoader(nullptr));

    bool firstDestroyed = false, secondDestroyed = false;
    auto* first = new ScriptedTransport;
    first->destroyed = &firstDestroyed;
    first->opens = false;
    auto* second = new ScriptedTransport;
    second->destroyed = &secondDestroyed;
    {
        SDPLoader loader;
        EXPECT_TRUE(loader.setLoader(first));
        // The second transport is refused, not swapped in. The loader therefore never owns it and
        // the test deletes it itself.
        EXPECT_FALSE(loader.setLoader(second));
        // Still the first: it does not open.
        EXPECT_EQ(loader.init(), aErrIO);
    }
    EXPECT_TRUE(firstDestroyed);
    EXPECT_FALSE(secondDestroyed);
    delete second;
}

TEST(SdpTransports, ReplyChecksNeedTheTransportsFullReply) {
    // The serial transport is never opened. The reply checks below need only the buffer.
    HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
    Serial_SDPLoader serial("/nonexistent");
    Bytes hidReply(70, 0);
    hidReply[0] = 3;
    hidReply[5] = 4;
    // The HID reply keeps its word at byte 6, little-endian. With offset 1, bytes 7 to 10 give
    // 0x88, 0x88, 0x88, 0x12, which makes 0x12888888.
    for (int i = 0; i < 4; ++i) hidReply[6 + i] = static_cast<unsigned char>(0x88);
    hidReply[10] = 0x12;  // the next byte, for an offset of 1
    const Bytes serialReply = reply(0x88888888);

    const struct {
        const char* name;
        SDPLoader_Interface& transport;
        Bytes reply;
        unsigned offset;
        bool ok;
        unsigned word;
    } cases[] = {
        {"hid, 70 bytes", hid, hidReply, 0, true, 0x88888888},
        {"hid, offset 1", hid, hidReply, 1, true, 0x12888888},
        {"hid, 69 bytes", hid, Bytes(hidReply.begin(), hidReply.end() - 1), 0, false, 0},
        {"hid, 71 bytes", hid, Bytes(71, 0), 0, false, 0},
        {"hid, offset 16", hid, hidReply, 16, false, 0},
        {"serial, 8 bytes", serial, serialReply, 0, true, 0x88888888},
        {"serial, 7 bytes", serial, Bytes(serialReply.begin(), serialReply.end() - 1), 0, false, 0},
        {"serial, offset 1 of 8 bytes", serial, serialReply, 1, false, 0},
        {"serial, offset 16", serial, Bytes(80, 0), 16, false, 0},
    };
    for (const auto& c : cases) {
        unsigned word = 0;
        EXPECT_EQ(c.transport.getDataFromBuffer(c.reply, c.offset, word), c.ok) << c.name;
        EXPECT_EQ(word, c.word) << c.name;
    }
    // The word is ORed into what the caller holds.
    unsigned word = 0x00000001;
    // 0x00000001 ORed with 0x10000000 gives 0x10000001.
    EXPECT_TRUE(serial.getDataFromBuffer(reply(0x10000000), 0, word));
    EXPECT_EQ(word, 0x10000001u);
}

// A pseudo-terminal: the transport opens the slave by its path, the test
// plays the boot ROM on the master.
struct PtyPair {
    PtyPair() {
        // Non-blocking, so deviceReads can rely on poll and never blocks in read.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        // The slave cannot be opened until grantpt and unlockpt succeed. On any failure, ok()
        // stays false.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        port = ptsname(master);
        // Held open so that the port outlives the transport's descriptor.
        slave = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PtyPair() {
        if (slave >= 0) close(slave);
        hangUp();
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    bool ok() const { return master >= 0 && slave >= 0; }
    // Closing the master hangs up the slave side. Setting -1 keeps the destructor from closing it
    // a second time.
    void hangUp() {
        if (master >= 0) close(master);
        master = -1;
    }
    // Polls up to 2 s for each chunk and never reads past `n`. It returns whatever arrived,
    // possibly fewer than `n` bytes, once the device goes quiet or hits end of file.
    Bytes deviceReads(size_t n) {
        Bytes out;
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            unsigned char buffer[4096];
            const ssize_t got = read(master, buffer, std::min(sizeof buffer, n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }

    int master = -1;
    int slave = -1;
    std::string port;
};

// Runs `f` on a thread and waits a bounded time; a call that never returns
// fails the test instead of hanging it.
template <typename F>
auto bounded(F f, std::chrono::seconds limit) {
    // The task is shared with the detached thread, so it stays alive even if this function gives
    // up waiting.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "did not return within " << limit.count() << " s";
        // Ends the process at once. The stuck thread may still hold references to the caller's
        // locals, so returning or unwinding is not an option.
        std::_Exit(1);
    }
    return result.get();
}

TEST(SerialTransport, SendsPacketsWithoutTheReportIdAndReadsTheRawReply) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Serial_SDPLoader serial(pty.port.c_str());
    ASSERT_TRUE(serial.init());
    EXPECT_EQ(serial.initError(), aErrNone);
    const Bytes command = SDPLoader::commandPacket(SDPLoader::kCmdErrorStatus, 0, 0, 0);
    // 16 of the 17 bytes: on the serial line the report id byte is left off.
    EXPECT_EQ(serial.writeData(command), 16);
    EXPECT_EQ(pty.deviceReads(16), Bytes(command.begin() + 1, command.end()));

    const Bytes answer = reply(0xF0F0F0F0);
    ASSERT_EQ(write(pty.master, answer.data(), answer.size()), 8);
    Bytes got;
    // The reply comes back as raw bytes, with nothing stripped or added.
    EXPECT_EQ(serial.readData(got, 20), 8);
    EXPECT_EQ(got, answer);
}

TEST(SerialTransport, WritesGiveUpOnAPortThatStopsTakingBytes) {
    const struct {
        const char* name;
        bool hangUp;
    } cases[] = {
        // Nobody reads: the terminal's buffers fill and writes take nothing.
        {"stalled", false},
        // The far end is gone: writes fail.
        {"hung up", true},
    };
    for (const auto& c : cases) {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        Serial_SDPLoader serial(pty.port.c_str());
        ASSERT_TRUE(serial.init()) << c.name;
        if (c.hangUp) pty.hangUp();
        const Bytes huge(1 << 20, 0x5A);  // more than any terminal buffers
        // With no reader on the master, the 1 MiB write must fail on its own within the 30 s bound
        // instead of blocking for good.
        EXPECT_EQ(bounded([&] { return serial.writeData(huge); }, std::chrono::seconds(30)), -1)
            << c.name;
        // A repeat write on the same transport is called without a time bound, so it has to fail
        // right away.
        EXPECT_EQ(serial.writeData(huge), -1) << c.name << ": a failed port stays failed";
    }
}

TEST(SerialTransport, InitSaysWhyThePortDidNotOpen) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const std::string& port = pty.port;
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("plain"), "not a terminal");
    const int holder = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // An exclusive flock by another descriptor makes the port count as busy.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // another program has it

    const struct {
        std::string path;
        aErr error;
        const char* words;
    } cases[] = {
        {dir.file("missing"), aErrNotFound, "does not exist"},
        {dir.file("plain"), aErrMode, "is not a serial port"},
        {"/dev/null", aErrMode, "is not a serial port"},
        {port, aErrBusy, "is in use by another program"},
    };
    for (const auto& c : cases) {
        Serial_SDPLoader serial(c.path.c_str());
        EXPECT_FALSE(serial.init()) << c.path;
        EXPECT_EQ(serial.initError(), c.error) << c.path;
        const std::string text = serial.initErrorText();
        // Each message names the path as well as the reason.
        EXPECT_NE(text.find(c.path), std::string::npos) << text;
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
    }
    close(holder);
    // Once the lock is released the same port opens, and the error text is empty.
    Serial_SDPLoader serial(port.c_str());
    EXPECT_TRUE(serial.init()) << serial.initErrorText();
    EXPECT_EQ(serial.initErrorText(), "");
}

}  // namespace
