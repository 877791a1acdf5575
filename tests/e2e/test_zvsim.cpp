// The simulator seen from the wire: raw frames over TCP (directly and through
// a router), COBS blocks over its serial pseudo-terminal, the legacy
// discovery datagram, a USB session as the libusb stand-in opens it, the
// report, and injected faults. The test speaks the formats itself and uses
// none of the library's links or streams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../fakes/fake_usb_protocol.h"
#include "process.h"
#include "tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::Background;
using testsupport::TempDir;

const std::string kSim = BUILD_DIR "/sim/zvsim";
constexpr uint8_t kModule = 2;

// The value after the last space of a "ready ..." line.
std::string endpointOf(const std::string& line) {
    // When the line holds no space, rfind gives npos and npos + 1 wraps to 0, so the whole line
    // comes back; a missed line from waitForLine gives an empty endpoint.
    return line.substr(line.rfind(' ') + 1);
}

uint16_t portOf(const std::string& endpoint) {
    return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// Reads whatever arrives within the deadline into `buf`; false on timeout or
// end of stream.
bool readSome(int fd, Bytes& buf, std::chrono::steady_clock::time_point deadline) {
    // The time left is worked out on every call, so callers that loop over readSome share one
    // overall deadline instead of restarting the wait for each chunk.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll result of 0 is the timeout and a negative one an error; both end the read as false.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t chunk[512];
    // One read of at most 512 bytes can hold part of a frame or several frames, so callers keep
    // their own buffer and parse from it.
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // A read of 0 is end of stream: the peer closed the socket.
    if (n <= 0) return false;
    buf.insert(buf.end(), chunk, chunk + n);
    return true;
}

// A host end of a TCP link carrying raw frames (address, length, data).
class RawLink {
  public:
    // Connects at once to the loopback port; a refused connection only leaves connected_ false,
    // and the test checks that before using the link.
    explicit RawLink(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawLink() { close(fd_); }
    bool connected() const { return connected_; }

    // The length travels in one byte, so data must stay within 255 bytes.
    void send(uint8_t address, const Bytes& data) {
        Bytes frame{address, static_cast<uint8_t>(data.size())};
        frame.insert(frame.end(), data.begin(), data.end());
        // A failed ASSERT_EQ here returns only from send, not from the calling test; the test goes
        // on and the next receive will time out.
        ASSERT_EQ(write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    // The next frame as address followed by data, or empty after the wait.
    Bytes receive(int waitMs = 1000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            // A frame is complete once its two header bytes and its length byte's count of data
            // are buffered: with buf_ {2, 3, 9, ...} it waits for 5 bytes. Bytes past that frame
            // stay in buf_ for the next call.
            if (buf_.size() >= 2 && buf_.size() >= 2u + buf_[1]) {
                Bytes frame{buf_[0]};
                frame.insert(frame.end(), buf_.begin() + 2, buf_.begin() + 2 + buf_[1]);
                buf_.erase(buf_.begin(), buf_.begin() + 2 + buf_[1]);
                return frame;
            }
            // Returns empty on timeout or end of stream, whatever partial frame is still buffered.
            if (!readSome(fd_, buf_, deadline)) return {};
        }
    }
    // Always addresses the module at kModule; other addresses need send and receive.
    Bytes exchange(const Bytes& data, int waitMs = 1000) {
        send(kModule, data);
        return receive(waitMs);
    }
    // True when the simulator closed the connection.
    bool closedByPeer() {
        // Polls in 100 ms slices for up to two seconds; an end of stream or error on read means
        // closed, while any data byte that still arrives is read and thrown away.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        pollfd p{fd_, POLLIN, 0};
        // poll rewrites revents on each call, so only the events of the latest slice are tested.
        while (poll(&p, 1, 100) >= 0 && std::chrono::steady_clock::now() < deadline) {
            uint8_t b;
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && read(fd_, &b, 1) <= 0) return true;
        }
        return false;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    Bytes buf_;
};

struct Sim {
    // The constructor blocks until the simulator prints its started line; started stays false if
    // that line never comes, and each test asserts it first.
    explicit Sim(const std::vector<std::string>& args) : process(withProgram(args)) {
        started = !process.waitForLine("started").empty();
    }
    // Puts the simulator's path in front of the options to form the full command line.
    static std::vector<std::string> withProgram(std::vector<std::string> args) {
        args.insert(args.begin(), kSim);
        return args;
    }
    // Waits for the line that begins "ready " plus kind and keeps what follows its last space,
    // such as an address with port or a socket path.
    std::string endpoint(const std::string& kind) {
        return endpointOf(process.waitForLine("ready " + kind));
    }

    Background process;
    bool started = false;
};

// The bytes 0 to 99 in order; the report's SHA-256 is taken over exactly these.
Bytes payload100() {
    Bytes b(100);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

TEST(Zvsim, AnswersRawFramesAndRecordsAnUpgradeInItsReport) {
    TempDir dir;
    const std::string report = dir.file("report.json");
    Sim sim({"--report", report, "--module",
             "serial=40F5849A,model=27,tcp,multicast=0,hb-ms=0,block-size=64"});
    ASSERT_TRUE(sim.started);
    RawLink link(portOf(sim.endpoint("tcp")));
    ASSERT_TRUE(link.connected());

    link.send(0xAD, {});
    EXPECT_EQ(link.receive(), (Bytes{kModule}));
    // The reply carries the module's serial 40F5849A as the bytes 0x40, 0xF5, 0x84, 0x9A, in the
    // order the serial reads.
    EXPECT_EQ(link.exchange({3, 0x49, 0x20}), (Bytes{kModule, 3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}));
    EXPECT_EQ(link.exchange({3, 0x48, 0x20}), (Bytes{kModule, 3, 8, 0, 27}));

    EXPECT_EQ(link.exchange({0x5F, 0}), (Bytes{kModule, 0x5F, 0, 0x20, 0, 0, 0}));
    // One block at 0x1000 in two writes of 64 and 36 bytes (the block size
    // answered is 64), each sent in DATA packets of up to 26 bytes and summed.
    EXPECT_EQ(link.exchange({0x5F, 3, 0, 0, 0, 0x10, 0}), (Bytes{kModule, 0x5F, 7, 0, 0, 64}));
    const Bytes data = payload100();
    // 100 bytes in blocks of 64 give two passes, 0 to 64 and 64 to 100; the inner loop splits them
    // into packets of 26, 26 and 12, then 26 and 10.
    for (size_t chunk = 0; chunk < data.size(); chunk += 64) {
        const size_t end = std::min<size_t>(chunk + 64, data.size());
        uint32_t sum = 0;
        for (size_t at = chunk; at < end; at += 26) {
            const size_t n = std::min<size_t>(26, end - at);
            Bytes packet{0x5F, 1};
            packet.insert(packet.end(), data.begin() + at, data.begin() + at + n);
            EXPECT_EQ(link.exchange(packet), (Bytes{kModule, 0x5F, 1, static_cast<uint8_t>(n)}));
            // The sum of the bytes 0 to 63 is 2016 (0x07E0) and of 64 to 99 it is 2934 (0x0B76),
            // both below 65536, so the two upper sum bytes in the reply are zero.
            for (size_t i = at; i < at + n; ++i) sum += data[i];
        }
        EXPECT_EQ(link.exchange({0x5F, 4}),
                  (Bytes{kModule, 0x5F, 7, 0, 0, 0, static_cast<uint8_t>(sum >> 8),
                         static_cast<uint8_t>(sum)}));
        // Commits the block with its length, 64 and then 36, as a big-endian 16-bit value.
        EXPECT_EQ(link.exchange({0x5F, 5, 0, static_cast<uint8_t>(end - chunk)}),
                  (Bytes{kModule, 0x5F, 7, 0}));
    }
    // Sent without waiting for a reply, because the reboot it starts closes the connection.
    link.send(kModule, {0x5F, 6});
    EXPECT_TRUE(link.closedByPeer());  // a reboot drops the link
    EXPECT_NE(sim.process.waitForLine("up 40F5849A firmware"), "");

    // The report is read only after the simulator has stopped with status 0.
    EXPECT_EQ(sim.process.stop(), 0);
    const std::string json = testsupport::readFile(report);
    // One range, SHA-256 of the bytes 0 to 99.
    EXPECT_NE(json.find("{\"address\": 4096, \"length\": 100, \"sha256\": "
                        "\"bce0aff19cf5aa6a7469a30d61d04e4376e4bbf6381052ee9e7f33925c954d52\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"reboot\": 1"), std::string::npos) << json;
}

TEST(Zvsim, RouterReachesTheModulesBehindIt) {
    Sim sim({"--module", "serial=40F5849A,tcp,multicast=0,hb-ms=0", "--module",
             "serial=0BADF00D,address=8,behind=40F5849A"});
    ASSERT_TRUE(sim.started);
    RawLink link(portOf(sim.endpoint("tcp")));
    ASSERT_TRUE(link.connected());
    // I2C probe writes (command 8, index 0, address, 2 bytes, speed 3): the
    // module at 8 acknowledges, nobody answers at 10.
    EXPECT_EQ(link.exchange({8, 0, 8, 2, 3, 0, 0}), (Bytes{kModule, 8, 0, 8, 0, 0}));
    // Bit 0x80 of the sixth reply byte is set when nothing acknowledges the probe at address 10.
    EXPECT_EQ(link.exchange({8, 0, 10, 2, 3, 0, 0}).at(5) & 0x80, 0x80);
    // Frames sent to address 8 reach the module behind the router, and its reply comes back from
    // address 8 with serial 0BADF00D.
    link.send(8, {3, 0x49, 0x20});
    EXPECT_EQ(link.receive(), (Bytes{8, 3, 9, 0, 0x0B, 0xAD, 0xF0, 0x0D}));
    link.send(8, {3, 0x42, 0x20});  // its router's address
    EXPECT_EQ(link.receive(), (Bytes{8, 3, 2, 0, kModule}));
}

// Each fault rule ends in @1, so only the first packet of that kind is hit; a second packet of the
// same kind is answered normally.
TEST(Zvsim, InjectedFaultsHitTheChosenPackets) {
    Sim sim({"--module",
             "serial=12345678,tcp,multicast=0,hb-ms=0,refuse-prepare=@1,wrong-count=@1,corrupt-sum="
             "@1,drop-reply=echo@1"});
    ASSERT_TRUE(sim.started);
    RawLink link(portOf(sim.endpoint("tcp")));
    ASSERT_TRUE(link.connected());

    // A 200 ms wait is enough here, since this reply is meant never to arrive.
    EXPECT_EQ(link.exchange({23, 1}, 200), Bytes{});  // the first echo goes unanswered
    EXPECT_EQ(link.exchange({23, 2}), (Bytes{kModule, 23, 2}));
    EXPECT_NE(link.exchange({0x5F, 3, 0, 0, 0, 0, 0}).at(3), 0);  // refused
    EXPECT_EQ(link.exchange({0x5F, 3, 0, 0, 0, 0, 0}).at(3), 0);
    EXPECT_EQ(link.exchange({0x5F, 1, 7, 8}),
              (Bytes{kModule, 0x5F, 1, 1}));  // wrong count, bytes dropped
    // The second write of the bytes 7 and 8 counts both, and the sum that follows is 7 + 8 = 15,
    // so the bytes of the first write were not kept.
    EXPECT_EQ(link.exchange({0x5F, 1, 7, 8}), (Bytes{kModule, 0x5F, 1, 2}));
    EXPECT_NE(link.exchange({0x5F, 4}), (Bytes{kModule, 0x5F, 7, 0, 0, 0, 0, 15}));  // corrupted
    EXPECT_EQ(link.exchange({0x5F, 4}), (Bytes{kModule, 0x5F, 7, 0, 0, 0, 0, 15}));
}

// An unexpected reset (restart=RULE) leaves the packet unanswered, drops the
// link at once and brings the module back in the phase it was in: firmware
// as firmware; a loader as the loader under its own serial number, with
// what it wrote kept and the block it was receiving gone.
TEST(Zvsim, UnexpectedRestartComesBackInThePhaseItHit) {
    TempDir dir;
    const std::string report = dir.file("report.json");
    Sim sim({"--report", report, "--module",
             "serial=0000000A,tcp,multicast=0,hb-ms=0,restart-ms=50,restart=echo@1", "--module",
             "serial=0000000B,tcp,multicast=0,hb-ms=0,restart-ms=50,load-restart=0,restart=sum@1"});
    ASSERT_TRUE(sim.started);
    // Each module gets its own TCP port, so each ready line is awaited by its serial.
    const uint16_t portA = portOf(endpointOf(sim.process.waitForLine("ready tcp 0000000A")));
    const uint16_t portB = portOf(endpointOf(sim.process.waitForLine("ready tcp 0000000B")));

    {
        RawLink link(portA);
        ASSERT_TRUE(link.connected());
        link.send(kModule, {23, 1});
        EXPECT_TRUE(link.closedByPeer());
    }
    EXPECT_NE(sim.process.waitForLine("down 0000000A fault"), "");
    ASSERT_NE(sim.process.waitForLine("up 0000000A firmware 0000000A"), "");
    {
        RawLink link(portA);
        ASSERT_TRUE(link.connected());
        EXPECT_EQ(link.exchange({23, 2}), (Bytes{kModule, 23, 2}));
    }

    {
        RawLink link(portB);
        ASSERT_TRUE(link.connected());
        // Module B answers this command directly as the loader, on the same link.
        EXPECT_EQ(link.exchange({0x5F, 2}), (Bytes{kModule, 0x5F, 2}));  // loader, in place
        EXPECT_EQ(link.exchange({0x5F, 3, 0, 0, 0, 0x10, 0}).at(3), 0);
        // Two bytes written at 0x1000 and committed by the next step; the report later lists them
        // as flashed at 4096 with length 2.
        EXPECT_EQ(link.exchange({0x5F, 1, 7, 8}), (Bytes{kModule, 0x5F, 1, 2}));
        EXPECT_EQ(link.exchange({0x5F, 5, 0, 2}), (Bytes{kModule, 0x5F, 7, 0}));
        // One byte of a new block is pending when the sum packet triggers the restart.
        EXPECT_EQ(link.exchange({0x5F, 1, 9}), (Bytes{kModule, 0x5F, 1, 1}));
        link.send(kModule, {0x5F, 4});
        EXPECT_TRUE(link.closedByPeer());
    }
    // After the restart the loader announces itself under DEADDEAD, not under B's own serial.
    ASSERT_NE(sim.process.waitForLine("up 0000000B loader DEADDEAD"), "");
    {
        RawLink link(portB);
        ASSERT_TRUE(link.connected());
        // The pending one-byte block was lost in the restart, so both sum and commit are refused.
        EXPECT_NE(link.exchange({0x5F, 4}).at(3), 0);  // no block prepared any more
        EXPECT_NE(link.exchange({0x5F, 5, 0, 1}).at(3), 0);
    }

    EXPECT_EQ(sim.process.stop(), 0);
    const std::string json = testsupport::readFile(report);
    // The report is split at B's serial field: everything before it is taken as module A's entry
    // and the rest as B's.
    const size_t b = json.find("\"serial\": \"0000000B\"");
    ASSERT_NE(b, std::string::npos) << json;
    const std::string a = json.substr(0, b), loader = json.substr(b);
    EXPECT_NE(a.find("\"phase\": \"firmware\""), std::string::npos) << json;
    EXPECT_NE(a.find("\"restarts\": {\"fault\": 1}"), std::string::npos) << json;
    EXPECT_NE(loader.find("\"phase\": \"loader\""), std::string::npos) << json;
    EXPECT_NE(loader.find("\"restarts\": {\"fault\": 1, \"load-in-place\": 1}"), std::string::npos)
        << json;
    EXPECT_NE(loader.find("\"flashed\": [\n        {\"address\": 4096, \"length\": 2,"),
              std::string::npos)
        << json;
    EXPECT_NE(loader.find("\"loaderBlocks\": [],"), std::string::npos) << json;
}

// Serial framing written independently of the library: CRC-8/MAXIM bit by
// bit, COBS for blocks below 254 bytes.
uint8_t crc8(const Bytes& bytes) {
    // Starts from 0 and takes each byte least significant bit first, shifting right and mixing in
    // 0x8C when the bit leaving the register differs from the data bit.
    uint8_t crc = 0;
    for (uint8_t b : bytes) {
        for (int i = 0; i < 8; ++i) {
            const bool mix = (crc ^ b) & 1;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            b >>= 1;
        }
    }
    return crc;
}

// Appends the CRC, then replaces each zero by the distance to the next one. For {4, 0}, the CRC is
// 0x3B, the zero becomes 2 and the final code 2, giving {0x02, 0x04, 0x02, 0x3B, 0x00}.
Bytes cobsBlock(Bytes frame) {
    frame.push_back(crc8(frame));
    Bytes out{0};
    size_t code = 0;
    for (uint8_t b : frame) {
        if (b == 0) {
            // Fills the pending code slot with the distance from it to this zero, then opens a new
            // slot in its place.
            out[code] = static_cast<uint8_t>(out.size() - code);
            code = out.size();
            out.push_back(0);
        } else {
            out.push_back(b);
        }
    }
    out[code] = static_cast<uint8_t>(out.size() - code);
    // The trailing zero marks the end of the block on the line.
    out.push_back(0);
    return out;
}

TEST(Zvsim, SerialPtyCarriesCobsFramesWithCrc) {
    // The block the line carries for an empty frame from address 4.
    EXPECT_EQ(cobsBlock({4, 0}), (Bytes{0x02, 0x04, 0x02, 0x3B, 0x00}));

    Sim sim({"--module", "serial=0000ABCD,address=4,serial-pty,hb-ms=0"});
    ASSERT_TRUE(sim.started);
    const int fd = open(sim.endpoint("serial").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    tcgetattr(fd, &tio);
    // Raw mode stops the terminal driver from changing or holding back bytes, so zeros and line
    // endings reach the simulator as written.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);

    // Address 4, length 5, then echo command 23 with data that holds zeros; the simulator's answer
    // must be the same block, byte for byte.
    const Bytes request = cobsBlock({4, 5, 23, 0, 0xAA, 0, 0x55});  // echo test with zero bytes
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Reads until the block's closing zero arrives or two seconds pass.
    while ((got.empty() || got.back() != 0) && readSome(fd, got, deadline)) {
    }
    close(fd);
    EXPECT_EQ(got, request);
}

TEST(Zvsim, AnswersTheLegacyDiscoveryRequest) {
    // Binds to port 0 so the system picks a free port, then reads it back and passes it to the
    // simulator as the reply port.
    const int listener = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len);
    const std::string replyPort = std::to_string(ntohs(local.sin_port));

    // Multicast port 0 lets the simulator choose its own port; the ready multicast line then gives
    // the group and port.
    Sim sim({"--multicast-port", "0", "--multicast-reply-port", replyPort, "--module",
             "serial=40F5849A,address=6,model=5,tcp,hb-ms=0"});
    ASSERT_TRUE(sim.started);
    const uint16_t tcpPort = portOf(sim.endpoint("tcp"));
    const std::string group = sim.endpoint("multicast");

    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    // Sends the multicast request out through the loopback interface, where the simulator listens.
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(portOf(group));
    inet_pton(AF_INET, group.substr(0, group.find(':')).c_str(), &to.sin_addr);
    // A 16-byte request whose first byte is 1 and all other bytes zero.
    Bytes request(16, 0);
    request[0] = 1;
    ASSERT_EQ(sendto(sender, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              16);

    Bytes reply;
    EXPECT_TRUE(
        readSome(listener, reply, std::chrono::steady_clock::now() + std::chrono::seconds(2)));
    // The reply puts address 6 in byte 1, the TCP port low byte first, the serial 40F5849A as
    // 0x9A, 0x84, 0xF5, 0x40, and model 5 at byte 12.
    const Bytes expected{0,
                         6,
                         static_cast<uint8_t>(tcpPort),
                         static_cast<uint8_t>(tcpPort >> 8),
                         0x9A,
                         0x84,
                         0xF5,
                         0x40,
                         0,
                         0,
                         0,
                         0,
                         5,
                         0,
                         0,
                         0};
    EXPECT_EQ(reply, expected);
    close(sender);
    close(listener);
}

// A USB session as the libusb stand-in opens it: HELLO, OPEN, READY, then
// frames in OUT_DATA and IN_DATA messages.
TEST(Zvsim, UsbDeviceServesASessionAndComesBackAsLoaderAfterLoad) {
    TempDir dir;
    Sim sim(
        {"--usb-dir", dir.path(), "--module", "serial=40F5849A,model=27,usb,hb-ms=0,restart-ms=0"});
    ASSERT_TRUE(sim.started);
    const std::string socketPath = sim.endpoint("usb");
    // Each USB module's socket is named after its serial inside the --usb-dir directory.
    EXPECT_EQ(socketPath, dir.file("40F5849A.sock"));

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fakeusb::MessageBuffer buffer;
    fakeusb::Message m;
    ASSERT_TRUE(fakeusb::readMessage(fd, buffer, m, 1000));
    fakeusb::Hello hello;
    ASSERT_EQ(m.type, fakeusb::kHello);
    ASSERT_TRUE(hello.decode(m.payload));
    // The product in the hello is the module's model=27.
    EXPECT_EQ(hello.product, 27);
    EXPECT_EQ(hello.serial, "40F5849A");
    EXPECT_EQ(hello.interfaceSubClass, 0x88);

    fakeusb::sendAll(fd, fakeusb::frame(fakeusb::kOpen), 1000);
    ASSERT_TRUE(fakeusb::readMessage(fd, buffer, m, 1000));
    EXPECT_EQ(m.type, fakeusb::kReady);
    // Two frames in one transfer, as a pooled write sends them.
    fakeusb::sendAll(fd, fakeusb::frame(fakeusb::kOutData, {0xAD, 0, kModule, 2, 0x5F, 2}), 1000);
    ASSERT_TRUE(fakeusb::readMessage(fd, buffer, m, 1000));
    // The first frame, 0xAD with no data, gets a reply of just the address and a zero length.
    EXPECT_EQ(m.payload, (Bytes{kModule, 0}));
    ASSERT_TRUE(fakeusb::readMessage(fd, buffer, m, 1000));
    EXPECT_EQ(m.payload, (Bytes{kModule, 2, 0x5F, 2}));  // LOAD answered, then the restart

    // With restart-ms=0, the connection ends after the LOAD reply, so no further message arrives
    // within two seconds.
    EXPECT_FALSE(fakeusb::readMessage(fd, buffer, m, 2000));  // the session ends
    close(fd);
    EXPECT_NE(sim.process.waitForLine("ready usb DEADDEAD"), "");
    struct stat st {};
    // The loader's socket is named by the loader serial followed by the module's serial, and the
    // old socket file is gone.
    EXPECT_EQ(stat(dir.file("DEADDEAD-40F5849A.sock").c_str(), &st), 0);
    EXPECT_NE(stat(socketPath.c_str(), &st), 0);
}

TEST(Zvsim, RefusesBadCommandLines) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--module", "model=4,tcp"}, "needs serial"},
        {{"--module", "serial=1,address=3,tcp"}, "address must be even"},
        {{"--module", "serial=1"}, "no attachment"},
        {{"--module", "serial=2,behind=1"}, "router"},
        {{"--module", "serial=1,tcp,stall=bogus@1"}, "unknown packet kind"},
        {{"--module", "serial=1,tcp,restart=sum@1:5"}, "only stall and delay-reply"},
        {{"--frobnicate"}, "unknown option"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kSim};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Each bad command line gets a ten-second run, and it must exit with status 2 and name the
        // problem on stderr.
        const auto r = testsupport::run(argv, {.timeoutSeconds = 10});
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // --help exits with 0 and lists the fault keys, among them corrupt-serial and restart=RULE.
    const auto help = testsupport::run({kSim, "--help"}, {.timeoutSeconds = 10});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("corrupt-serial"), std::string::npos);
    EXPECT_NE(help.out.find("restart=RULE"), std::string::npos);
}

}  // namespace
