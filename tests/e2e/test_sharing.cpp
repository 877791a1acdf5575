// Link sharing end to end: simulated modules served by zvshare (or by a
// server in this process) to client links on loopback, and network
// discovery of the servers.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "aDefs.h"
#include "aLink.h"
#include "aMulticast.h"
#include "aServer.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"
#include "discovery_lock.h"
#include "process.h"
#include "tempdir.h"

using namespace Veltrina::Zentrovia;
using testsupport::Background;

namespace {

using Clock = std::chrono::steady_clock;
// Used both as the address to connect to and as the network interface for servers and discovery.
constexpr uint32_t kLoopback = 0x0100007F;  // network order
// Module address used for every request; every answer must carry it back.
constexpr uint8_t kAddress = 2;

// Starts zvsim from the build tree with the given arguments and keeps it running for the test;
// started is true only once it prints a line containing "started".
struct Sim {
    explicit Sim(std::vector<std::string> args) {
        args.insert(args.begin(), BUILD_DIR "/sim/zvsim");
        process = std::make_unique<Background>(args);
        started = !process->waitForLine("started").empty();
    }
    // Waits for the "ready tcp SERIAL" line and parses the digits after its last colon; for
    // example, a line ending in ":40123" gives 40123.
    uint16_t tcpPort(const std::string& serial) {
        const std::string line = process->waitForLine("ready tcp " + serial, 1);
        return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    std::unique_ptr<Background> process;
    bool started = false;
};

// zvshare serving one module of a simulator over TCP.
struct Share {
    // Starts zvshare against the simulator's TCP port for that serial. port stays 0 if the
    // "serving" line has no colon, and the tests assert against that.
    Share(Sim& sim, const std::string& serial) {
        const std::string endpoint = "127.0.0.1:" + std::to_string(sim.tcpPort(serial));
        process = std::make_unique<Background>(std::vector<std::string>{
            BUILD_DIR "/tools/zvshare/zvshare", "--tcp", endpoint, serial});
        line = process->waitForLine("serving");
        const auto colon = line.rfind(':');
        if (colon != std::string::npos)
            port = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
    }
    std::unique_ptr<Background> process;
    std::string line;
    uint16_t port = 0;
};

// Builds one packet; empty data passes a pointer to a static zero byte, so the fill never gets a
// null pointer. The length is cast to uint8_t.
aPacket packet(uint8_t address, std::vector<uint8_t> data) {
    aPacket p{};
    static const uint8_t none = 0;
    aPacket_Fill(&p, address, static_cast<uint8_t>(data.size()),
                 data.empty() ? &none : data.data());
    return p;
}

// A filter that accepts any packet, so AwaitFirst returns the next arrival and DrainPackets counts
// everything left.
bool anyPacket(const aPacket*, void*) {
    return true;
}

// Echo requests tagged with the client and a counter; every answer must be
// this client's own, in order.
struct EchoTally {
    int answered = 0, wrong = 0, lost = 0;
};
// Each request is cmdECHO, the client's tag and a 16-bit counter, high byte first; for example i =
// 258 sends {cmdECHO, tag, 1, 2}. Because the next request waits for this answer, an answer meant
// for another client, or one out of order, counts as wrong. A failed put or a timed-out wait
// counts as lost.
EchoTally echoMany(int32_t link, uint8_t tag, int count) {
    EchoTally t;
    for (int i = 0; i < count; ++i) {
        const std::vector<uint8_t> data = {cmdECHO, tag, static_cast<uint8_t>(i >> 8),
                                           static_cast<uint8_t>(i)};
        const aPacket request = packet(kAddress, data);
        if (aLink_PutPacket(link, &request) != aErrNone) {
            ++t.lost;
            continue;
        }
        aPacket* answer = aLink_AwaitFirst(link, anyPacket, nullptr, 2000);
        if (!answer) {
            ++t.lost;
            continue;
        }
        const bool same = answer->address == kAddress && answer->length == data.size() &&
                          std::equal(data.begin(), data.end(), answer->data);
        ++(same ? t.answered : t.wrong);
        // The answer belongs to the caller and is freed on every path that got one.
        aPacket_Destroy(&answer);
    }
    return t;
}

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the number in the first `"KIND": N` match, or 0 if there is none; for example
// `"force-route": 1` gives 1. The kind is placed into the pattern without escaping.
int reportCount(const std::string& report, const std::string& kind) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\"" + kind + "\": ([0-9]+)"))) return 0;
    return std::stoi(m[1]);
}

// An AETHER spec for the server at the given port on the loopback address.
linkSpec sharedSpec(uint16_t port) {
    linkSpec spec{};
    spec.type = AETHER;
    spec.t.ip.ip_address = kLoopback;
    spec.t.ip.ip_port = port;
    return spec;
}

// Enables networking for the Module and restricts it to the loopback interface.
aEtherConfig sharingConfig() {
    aEtherConfig config{};
    config.enabled = 1;
    config.networkInterface = kLoopback;
    return config;
}

}  // namespace

// Two threads use one zvshare at the same time; their tags, 0xA0 and 0xA1, differ, so an answer
// routed to the wrong client counts as wrong.
TEST(Sharing, InterleavedRequestsOfTwoClientsReachTheRightClient) {
    testsupport::StandardPortsLock ports;  // every server takes a probe port
    Sim sim({"--module", "serial=40F5849A,model=7,tcp,multicast=0"});
    ASSERT_TRUE(sim.started);
    Share share(sim, "40F5849A");
    ASSERT_NE(share.port, 0) << share.line;
    constexpr int kRequests = 2000;
    EchoTally tallies[2];
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&, c] {
            // If the link cannot be made, the thread leaves its tally at zero, so the answered
            // check below fails for that client.
            int32_t link = aLink_CreateClient(kLoopback, share.port, 0);
            if (link == 0) return;
            tallies[c] = echoMany(link, static_cast<uint8_t>(0xA0 + c), kRequests);
            // Nothing arrived that was not asked for.
            tallies[c].wrong += static_cast<int>(aLink_DrainPackets(link, anyPacket, nullptr));
            aLink_Destroy(&link);
        });
    }
    // Tallies are read only after both threads have joined.
    for (auto& t : clients) t.join();
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(tallies[c].answered, kRequests) << "client " << c;
        EXPECT_EQ(tallies[c].wrong, 0) << "client " << c;
        EXPECT_EQ(tallies[c].lost, 0) << "client " << c;
    }
    // Exit status 0 after SIGTERM shows that zvshare shut down cleanly while still holding its
    // client links.
    EXPECT_EQ(share.process->stop(SIGTERM), 0);
}

// A 30-byte name takes two packets; with both clients interleaving, the server must keep one
// client's pair together so the device never sees halves mixed.
TEST(Sharing, InterleavedSetBytesSequencesReachTheDeviceWhole) {
    testsupport::StandardPortsLock ports;  // every server takes a probe port
    Sim sim({"--module", "serial=40F5849A,model=7,tcp,multicast=0,hb-ms=0"});
    ASSERT_TRUE(sim.started);
    Share share(sim, "40F5849A");
    ASSERT_NE(share.port, 0) << share.line;
    // Names of 30 bytes: two packets each, the first full with more to come.
    const std::string names[2] = {std::string(30, 'a'), std::string(30, 'b')};
    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&, c] {
            // Each thread has its own Module and so its own connection to the server.
            Module module(kAddress, static_cast<uint8_t>(0));
            module.setConfig(sharingConfig());
            if (module.connectFromSpec(sharedSpec(share.port)) != aErrNone) {
                ++failures;
                return;
            }
            SystemClass system;
            system.init(&module, 0);
            // 150 calls per client, so 300 successes in total across both threads.
            for (int i = 0; i < 150; ++i) {
                const aErr err = system.setName(reinterpret_cast<const uint8_t*>(names[c].data()),
                                                names[c].size());
                ++(err == aErrNone ? done : failures);
            }
            module.disconnect();
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(done.load(), 300);
    EXPECT_EQ(share.process->stop(SIGTERM), 0);
}

TEST(Sharing, ForceRouteFromAClientIsNeverForwarded) {
    testsupport::StandardPortsLock ports;  // every server takes a probe port
    testsupport::TempDir dir;
    const std::string report = dir.file("report.json");
    Sim sim({"--report", report, "--module", "serial=40F5849A,model=7,tcp,multicast=0,hb-ms=0"});
    ASSERT_TRUE(sim.started);
    Share share(sim, "40F5849A");
    ASSERT_NE(share.port, 0) << share.line;
    int32_t link = aLink_CreateClient(kLoopback, share.port, 0);
    ASSERT_NE(link, 0);
    // Four packets to address 0xAF, which the comments here call force routes, with alternating
    // values; the client's link accepts them, but the server must not pass them on.
    for (uint8_t value : {0, 1, 0, 1}) {
        const aPacket route = packet(0xAF, {value});
        ASSERT_EQ(aLink_PutPacket(link, &route), aErrNone);
    }
    // Answered after every force route that went ahead of it.
    EXPECT_EQ(echoMany(link, 0x11, 3).answered, 3);
    aLink_Destroy(&link);
    // SIGUSR1 makes the simulator write its report; waiting for the "report" line ensures the file
    // is complete before it is read.
    ASSERT_EQ(kill(sim.process->pid(), SIGUSR1), 0);
    ASSERT_FALSE(sim.process->waitForLine("report").empty());
    // Only the served link's own force route at its start reached the device.
    EXPECT_EQ(reportCount(readFile(report), "force-route"), 1) << readFile(report);
    EXPECT_EQ(share.process->stop(SIGTERM), 0);
}

TEST(Sharing, HostileFrontendFramesNeverCrashTheServer) {
    testsupport::StandardPortsLock ports;  // every server takes a probe port
    Sim sim({"--module", "serial=40F5849A,model=7,tcp,multicast=0,hb-ms=0"});
    ASSERT_TRUE(sim.started);
    Share share(sim, "40F5849A");
    ASSERT_NE(share.port, 0) << share.line;
    zsock_t* raw = zsock_new_dealer(("tcp://127.0.0.1:" + std::to_string(share.port)).c_str());
    ASSERT_NE(raw, nullptr);
    // A fixed seed makes the byte stream the same on every run.
    std::mt19937 random(16);
    std::vector<uint8_t> frame;
    // Sizes 0 to 300, each sent six times with a different length byte, gives 1806 frames.
    for (size_t size = 0; size <= 300; ++size) {
        frame.resize(size);
        for (auto& b : frame) b = static_cast<uint8_t>(random());
        // Length bytes that lie about the frame (a truthful one now and then).
        for (int claimed : {0, 1, 27, 28, 29, 255}) {
            // The second byte is the length field and the first the address; setting the low bit
            // makes the address odd, so it can never equal kAddress.
            if (size >= 2) frame[1] = static_cast<uint8_t>(claimed);
            if (size >= 1) frame[0] = static_cast<uint8_t>(random() | 0x01);  // no real module
            // Sends do not block; frames that cannot be queued are dropped and the result is
            // ignored.
            zmq_send(zsock_resolve(raw), frame.data(), frame.size(), ZMQ_DONTWAIT);
        }
    }
    zsock_destroy(&raw);
    int32_t link = aLink_CreateClient(kLoopback, share.port, 0);
    ASSERT_NE(link, 0);
    // The well-formed ones among them went to the device, which leaves some
    // unanswered (the server gives each 2 s): the server answers once past them.
    int answered = 0;
    // Retries a single echo until one is answered or 60 seconds pass, since the server may still
    // be working through the requests left unanswered.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (answered == 0 && Clock::now() < deadline) answered = echoMany(link, 0x22, 1).answered;
    EXPECT_EQ(answered, 1);
    aLink_Destroy(&link);
    EXPECT_EQ(share.process->stop(SIGTERM), 0);
}

TEST(Sharing, AClientGoneMidRequestLeavesNothingBehind) {
    testsupport::StandardPortsLock ports;  // every server takes a probe port
    // The echo answer comes late, after the client has gone.
    Sim sim({"--module", "serial=40F5849A,model=7,tcp,multicast=0,hb-ms=0,delay-reply=echo@1:300"});
    ASSERT_TRUE(sim.started);
    // The served link goes straight to the simulator's TCP port; the serial is given in hex.
    int32_t served = aLink_CreateTCPIP(0x40F5849A, kLoopback, sim.tcpPort("40F5849A"));
    ASSERT_NE(served, 0);
    uint16_t port = 0;
    uint32_t networkInterface = kLoopback;
    // Wraps the served link in a server, fills in the port it listens on, and returns a client
    // link to it.
    int32_t client = aLink_CreateServer(served, &port, &networkInterface, true);
    ASSERT_NE(client, 0);
    // The server handle is needed to read its internal counts below.
    aServerRef server = aServer_OfLink(served);
    ASSERT_NE(server, nullptr);

    // A raw dealer socket plays a client that sends partial work and then disappears.
    zsock_t* gone = zsock_new_dealer(("tcp://127.0.0.1:" + std::to_string(port)).c_str());
    ASSERT_NE(gone, nullptr);
    auto send = [&](std::vector<uint8_t> frame) {
        zmq_send(zsock_resolve(gone), frame.data(), frame.size(), 0);
    };
    // Frames are the address, a length byte, then that many payload bytes; this one has 7.
    send({kAddress, 7, cmdSTREAM, 0x81, 0, 0, 0, 0, 0});  // stream enable (answered at once)
    std::vector<uint8_t> first = {kAddress, 28, 3, 0x80 | 13, 0x20};
    // Padding with 'x' keeps the first five bytes and fills the frame out to its claimed 28-byte
    // payload.
    first.resize(2 + 28, 'x');
    first[2 + 27] = 0x80;  // sequence 0, more to come: a pool opens
    send(first);
    send({kAddress, 3, cmdECHO, 1, 2});  // answered 300 ms late
    zmq_pollitem_t item{zsock_resolve(gone), 0, ZMQ_POLLIN, 0};
    // Waiting for the first answer ensures the server has registered this client before the socket
    // closes.
    ASSERT_EQ(zmq_poll(&item, 1, 1000), 1);  // the stream enable's answer
    // The client leaves with streaming enabled, a pool open and an echo still pending.
    zsock_destroy(&gone);

    aServerCounts counts;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    // Polls every 20 ms for up to 3 s until the server notices the client has gone.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(aServer_GetCounts(server, &counts), aErrNone);
    } while (counts.goneClients == 0 && Clock::now() < deadline);
    // Once it notices, every piece of state tied to that client must be gone: its stream, its pool
    // and its pending routes.
    EXPECT_EQ(counts.goneClients, 1u);
    EXPECT_EQ(counts.streamClients, 0u);
    EXPECT_EQ(counts.openPools, 0u);
    EXPECT_EQ(counts.pendingRoutes, 0u);
    // The remaining client is served as before.
    EXPECT_EQ(echoMany(client, 0x33, 5).answered, 5);
    aLink_Destroy(&client);  // releases the served link and its server
    // Destroying the last client also releases the served link, which then reports no stream.
    EXPECT_EQ(aLink_GetStatus(served), static_cast<uint32_t>(kLinkNoStream));
}

namespace {

struct Found {
    std::vector<linkSpec> specs;
};
// Records every spec it is handed and sets *found.
bool collect(const linkSpec* spec, bool* found, void* ref) {
    static_cast<Found*>(ref)->specs.push_back(*spec);
    *found = true;
    return true;
}

}  // namespace

TEST(Sharing, DiscoveryFindsLocalServersButNotOneWithoutAModel) {
    testsupport::StandardPortsLock ports;
    // Three modules, each shared below; the third has model=0 and must not be advertised.
    Sim sim({"--module", "serial=11111111,model=7,tcp,multicast=0,hb-ms=0", "--module",
             "serial=22222222,model=4,address=4,tcp,multicast=0,hb-ms=0", "--module",
             "serial=33333333,model=0,address=6,tcp,multicast=0,hb-ms=0"});
    ASSERT_TRUE(sim.started);
    Share first(sim, "11111111");
    ASSERT_NE(first.port, 0) << first.line;
    Share second(sim, "22222222");
    ASSERT_NE(second.port, 0) << second.line;
    Share modelless(sim, "33333333");
    ASSERT_NE(modelless.port, 0) << modelless.line;
    // The servers hold the request ports 9850, 9851 and 9852.
    for (uint16_t port : {9850, 9851, 9852}) {
        // Creating a multicast socket on a port that a server holds must fail, which proves that
        // all three servers are listening.
        aMulticastRef probe =
            aMulticast_Create(kLoopback, htonl(aDISCOVERY_PROBE_GROUP), port, false);
        EXPECT_EQ(probe, nullptr) << port;
        aMulticast_Destroy(&probe);
    }
    Found all;
    aDiscovery_EnumerateModules(AETHER, collect, &all, 0);
    // Servers of other programs on this host may answer too.
    Found found;
    // Only this test's serials are kept, so servers run by other programs on this host do not
    // change the count.
    for (const linkSpec& spec : all.specs)
        if (spec.serial_num == 0x11111111u || spec.serial_num == 0x22222222u ||
            spec.serial_num == 0x33333333u)
            found.specs.push_back(spec);
    // Exactly two entries, first then second; the module without a model is left out.
    ASSERT_EQ(found.specs.size(), 2u);
    EXPECT_EQ(found.specs[0].serial_num, 0x11111111u);
    EXPECT_EQ(found.specs[0].t.ip.ip_port, first.port);
    EXPECT_EQ(found.specs[0].model, 7u);
    EXPECT_EQ(found.specs[0].type, static_cast<uint32_t>(AETHER_TCPIP));
    EXPECT_EQ(found.specs[1].serial_num, 0x22222222u);
    EXPECT_EQ(found.specs[1].t.ip.ip_port, second.port);
    EXPECT_EQ(found.specs[1].module, 4u);
    for (Share* s : {&first, &second, &modelless}) EXPECT_EQ(s->process->stop(SIGTERM), 0);
}

// A server bound to a network interface is found by the beacon run on that
// interface and serves clients there.
TEST(Sharing, BeaconDiscoveryFindsAServerOnANetworkInterface) {
    uint32_t interfaces[aDISCOVERY_MAX_INTERFACES] = {};
    const uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
    uint32_t network = 0;
    // Takes the first address whose top byte, in host order, is not 127.
    for (uint32_t i = 0; i < count && network == 0; ++i)
        if ((ntohl(interfaces[i]) >> 24) != 127) network = interfaces[i];
    if (network == 0) GTEST_SKIP() << "no network interface besides loopback";
    char text[INET_ADDRSTRLEN] = {};
    // The text form feeds both --bind and the expected "serving" line.
    ASSERT_NE(inet_ntop(AF_INET, &network, text, sizeof text), nullptr);

    testsupport::StandardPortsLock ports;  // the beacon port is fixed too
    Sim sim({"--module", "serial=40F5849A,model=7,tcp,multicast=0"});
    ASSERT_TRUE(sim.started);
    Background share({BUILD_DIR "/tools/zvshare/zvshare", "--bind", text, "--tcp",
                      "127.0.0.1:" + std::to_string(sim.tcpPort("40F5849A")), "40F5849A"});
    const std::string line = share.waitForLine("serving");
    // The "serving" line must name the bound address, not loopback.
    ASSERT_TRUE(std::regex_match(
        line, std::regex("serving 40F5849A on tcp://" + std::string(text) + ":[0-9]+")))
        << line;
    const uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));

    Found found;
    // Discovery run on that interface must find the server with its address, port, model and type.
    EXPECT_GE(aDiscovery_EnumerateModules(AETHER, collect, &found, network), 1);
    const auto spec = std::find_if(found.specs.begin(), found.specs.end(),
                                   [&](const linkSpec& s) { return s.serial_num == 0x40F5849Au; });
    ASSERT_NE(spec, found.specs.end());
    EXPECT_EQ(spec->t.ip.ip_address, network);
    EXPECT_EQ(spec->t.ip.ip_port, port);
    EXPECT_EQ(spec->model, 7u);
    EXPECT_EQ(spec->type, static_cast<uint32_t>(AETHER_TCPIP));
    // Not on loopback: the loopback probe does not find it.
    Found local;
    aDiscovery_EnumerateModules(AETHER, collect, &local, kLoopback);
    // Discovery on loopback must not report the port of the server bound to the network address.
    for (const linkSpec& s : local.specs) EXPECT_NE(s.t.ip.ip_port, port);

    // A client on the network address is served just as one on loopback is.
    int32_t link = aLink_CreateClient(network, port, 0);
    ASSERT_NE(link, 0);
    const EchoTally tally = echoMany(link, 0xB0, 50);
    EXPECT_EQ(tally.answered, 50);
    aLink_Destroy(&link);
    EXPECT_EQ(share.stop(SIGTERM), 0);

    // An unparsable --bind address makes zvshare exit with status 1 and say so on stderr.
    const auto bad =
        testsupport::run({BUILD_DIR "/tools/zvshare/zvshare", "--bind", "nowhere", "40F5849A"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("bad address 'nowhere'"), std::string::npos) << bad.err;
}

TEST(Sharing, ZvshareServesOtherProgramsAndStopsCleanly) {
    testsupport::StandardPortsLock ports;
    Sim sim({"--module", "serial=40F5849A,model=7,tcp,multicast=0,name=bench"});
    ASSERT_TRUE(sim.started);
    Share share(sim, "40F5849A");
    EXPECT_TRUE(std::regex_match(share.line,
                                 std::regex("serving 40F5849A on tcp://127\\.0\\.0\\.1:[0-9]+")))
        << share.line;
    // The listing must show SHARED, the serial, one more field, version 2.12.5 and the module name
    // "bench".
    const auto list = testsupport::run({BUILD_DIR "/tools/zvlist/zvlist", "--shared"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(
        std::regex_search(list.out, std::regex("SHARED +40F5849A +\\S+ +2\\.12\\.5 .*bench")))
        << list.out;
    // A program of our own reaches the module through the server meanwhile.
    Module module(kAddress, static_cast<uint8_t>(0));
    // Connecting by serial over AETHER finds the module through the running server.
    ASSERT_EQ(module.connect(AETHER, 0x40F5849A), aErrNone);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
    module.disconnect();
    EXPECT_EQ(share.process->stop(SIGTERM), 0);
    // std::regex has no multiline mode, so ^ and $ anchor to the whole output: zvshare must print
    // only its single "serving" line, with nothing added at shutdown.
    EXPECT_TRUE(std::regex_search(share.process->output(), std::regex("^serving [^\n]*\n$")))
        << share.process->output();
}

TEST(Sharing, ZvshareRefusesBadCommandLinesAndMissingModules) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no serial number"},
        {{"40F5"}, "bad serial number"},
        {{"--bogus", "40F5849A"}, "unknown option"},
        {{"--tcp", "nowhere", "40F5849A"}, "bad address"},
        {{"--tcp", "127.0.0.1:1", "40F5849A"}, "cannot open module 40F5849A"},
    };
    // Each bad command line must exit with status 1, name its problem on stderr and print nothing
    // on stdout.
    for (const auto& c : cases) {
        std::vector<std::string> argv = {BUILD_DIR "/tools/zvshare/zvshare"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testsupport::run(argv, {.timeoutSeconds = 10});
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // --help succeeds and prints usage on stdout.
    const auto help = testsupport::run({BUILD_DIR "/tools/zvshare/zvshare", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: zvshare"), std::string::npos);
}

// A program that leaves its links open and returns from main must exit
// cleanly (CZMQ shuts its sockets down at exit while our threads still use
// them). The scenario runs in a fresh copy of this program, started with
// ZV_EXIT_WITH_OPEN=client|module PORT before any test runs.
namespace {
// Returns 0 if the link opened and 3 if not. The Module is allocated with new and never freed, so
// its link is still open when the process exits.
int sOpenAndExit(const std::string& what, uint16_t port) {
    if (what == "client") return aLink_CreateClient(kLoopback, port, 0) != 0 ? 0 : 3;
    auto* module = new Module(kAddress, static_cast<uint8_t>(0));  // never disconnected
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = 0x40F5849A;
    spec.t.ip.ip_address = kLoopback;
    spec.t.ip.ip_port = port;
    return module->connectFromSpec(spec) == aErrNone ? 0 : 3;
}
// Runs during static initialisation, before any test. If the variable is set, it runs the scenario
// and exits with its result, so the fresh copy never reaches the test runner.
[[maybe_unused]] const bool sExitScenario = [] {
    const char* scenario = std::getenv("ZV_EXIT_WITH_OPEN");
    if (!scenario) return false;
    std::istringstream in(scenario);
    std::string what;
    int port = 0;
    in >> what >> port;
    std::exit(sOpenAndExit(what, static_cast<uint16_t>(port)));
}();
}  // namespace

TEST(Sharing, AProgramExitingWithOpenLinksExitsCleanly) {
    testsupport::StandardPortsLock ports;
    Sim sim({"--module", "serial=40F5849A,model=7,tcp,multicast=0"});
    ASSERT_TRUE(sim.started);
    const uint16_t port = sim.tcpPort("40F5849A");
    Share share(sim, "40F5849A");
    ASSERT_NE(share.port, 0) << share.line;
    // The client connects through zvshare's port, while the module connects directly to the
    // simulator's TCP port.
    const std::pair<std::string, uint16_t> cases[] = {{"client", share.port}, {"module", port}};
    // The scenario leaks its Module on purpose: leak reports are not the point.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Keeps any existing ASan settings and turns off leak detection, since the Module leaks by
    // design.
    const std::string asanOptions = std::string(asan ? asan : "") + ":detect_leaks=0";
    for (const auto& [what, target] : cases) {
        // /proc/self/exe starts a fresh copy of this test binary, with the scenario variable set
        // for it.
        const auto r = testsupport::run(
            {"/proc/self/exe"}, {.env = {{"ZV_EXIT_WITH_OPEN", what + " " + std::to_string(target)},
                                         {"ASAN_OPTIONS", asanOptions}},
                                 .timeoutSeconds = 20});
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        // Besides a zero exit, stderr must not mention "dangling".
        EXPECT_EQ(r.err.find("dangling"), std::string::npos) << what << "\n" << r.err;
    }
    EXPECT_EQ(share.process->stop(SIGTERM), 0);
}
