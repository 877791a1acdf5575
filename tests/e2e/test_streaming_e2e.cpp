// Value streams end to end: against a scripted device on a TCP socket (what
// registration sends and what the stream filter leaves queued), against the
// simulator over TCP, and the zvwatch program against the simulator.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Entity.h"
#include "Link.h"
#include "Module.h"
#include "aDefs.h"
#include "autoGen_SystemClass_CPP.h"
#include "discovery_lock.h"
#include "process.h"

using namespace Veltrina::Zentrovia;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using testsupport::Background;

// Passed in all five key positions of filterActiveStreamKeys; the tests expect an empty result
// from it once no stream registration is left on the link.
constexpr uint8_t kAny = 0xFF;
// Command numbers as they appear in the third byte of a frame (the first data byte):
// ScriptedDevice records frames carrying kCmdStream, and ScriptedStreams answers a kCmdEcho frame
// with stream samples.
constexpr uint8_t kCmdSystem = 3, kCmdStream = 93, kCmdEcho = 23;
// Option numbers under kCmdSystem; the identifier streams as four 32-bit words under subindexes 0
// to 3, so the tests key its samples by subindex as well.
constexpr uint8_t kTemperature = 27, kIdentifier = 39;

// Given by setConfig to each module that connects straight to a TCP port, before connectFromSpec:
// enabled and fallback cleared, and the interface set to loopback in network byte order.
aEtherConfig direct() {
    aEtherConfig config{};
    config.enabled = 0;
    config.fallback = 0;
    config.networkInterface = htonl(INADDR_LOOPBACK);
    return config;
}

// The address goes in network byte order through htonl, while the port is stored as given; callers
// pass the host-order number from getsockname (after ntohs) or from the simulator's ready line.
linkSpec tcpSpec(uint32_t serial, uint16_t port) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = serial;
    spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
    spec.t.ip.ip_port = port;
    return spec;
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and ".."; returns
// 0 if the directory cannot be opened. The tests compare it before and after registration to see a
// link worker start and stop.
size_t threadCount() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Stream packets as a registered callback sees them.
struct Collector {
    // The option is the low six bits of the packet's second data byte; thread records which thread
    // ran the callback, so the tests can check that callbacks run off the test thread.
    struct Sample {
        uint8_t option, subindex;
        uint32_t value;
        uint64_t timestamp;
        std::thread::id thread;
    };
    // Guards samples; the callback appends on the link's worker thread while the test thread waits
    // on changed or copies the samples.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Sample> samples;

    // A packet that getStreamSample rejects is dropped without a sample, but the callback still
    // returns true. For a sampleFrame(27, ...) packet the second data byte is 27, and 27 & 0x3F
    // leaves it at 27.
    static bool callback(const aPacket* packet, void* ref) {
        auto* self = static_cast<Collector*>(ref);
        Sample s{static_cast<uint8_t>(packet->data[1] & 0x3F), 0, 0, 0, std::this_thread::get_id()};
        if (Link::getStreamSample(packet, &s.timestamp, &s.value, &s.subindex) != aErrNone)
            return true;
        std::lock_guard<std::mutex> hold(self->lock);
        self->samples.push_back(s);
        // Wakes awaitCount after every sample, so a waiter sees the count as soon as it reaches
        // its target.
        self->changed.notify_all();
        return true;
    }
    // Returns false only if fewer than n samples arrived within wait (5 s by default); the
    // predicate form also returns at once when enough samples are already there.
    bool awaitCount(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, wait, [&] { return samples.size() >= n; });
    }
    // Returns a copy taken under the lock, so the test can iterate it while the callback keeps
    // appending.
    std::vector<Sample> snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return samples;
    }
};

// ---- a scripted device: frames in, the handler's replies out ----

class ScriptedDevice {
  public:
    using Handler = std::function<Bytes(const Bytes& frame)>;

    // Binding port 0 on loopback lets the kernel choose a free port, which getsockname then reads
    // back. The thread starts only when the wake pipe exists, because run needs it to be stopped.
    explicit ScriptedDevice(Handler handler) : handler_(std::move(handler)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 2);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (pipe(wake_) == 0) thread_ = std::thread([this] { run(); });
    }
    // The wake byte ends run's poll at once; without it the join would wait up to the 10 s poll
    // timeout. The descriptors are closed only after the join, so the thread never uses a closed
    // one.
    ~ScriptedDevice() {
        (void)!write(wake_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        for (int fd : {listener_, peer_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    uint16_t port() const { return port_; }
    // Stream control requests (command 93) received so far.
    std::vector<Bytes> streamRequests() const {
        // Copied under lock_ because run appends from the device thread.
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }

  private:
    // Serves a single connection: it polls the listener until one is accepted and only the peer
    // after that. It returns after 10 s of silence, on the wake pipe, or on EOF or a read error.
    // Frames are [address, length, data...], so bytes 02 03 5D 81 00 form one 5-byte frame. A
    // partial frame stays in pending until the rest arrives.
    void run() {
        Bytes pending;
        for (;;) {
            pollfd p[2] = {{peer_ >= 0 ? peer_ : listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 2, 10000) <= 0 || (p[1].revents & POLLIN)) return;
            if (peer_ < 0) {
                // If accept fails, peer_ stays -1 and the next pass polls the listener again.
                peer_ = accept(listener_, nullptr, nullptr);
                continue;
            }
            uint8_t chunk[256];
            const ssize_t n = read(peer_, chunk, sizeof chunk);
            if (n <= 0) return;
            pending.insert(pending.end(), chunk, chunk + n);
            // A frame needs 2 + its length byte in bytes; with pending = 02 05 5D the loop waits,
            // because 3 < 7.
            while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
                const Bytes frame(pending.begin(), pending.begin() + 2 + pending[1]);
                pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
                // Frames addressed 0xAF are consumed without being recorded or passed to the
                // handler.
                if (frame[0] == 0xAF) continue;
                // Stream requests are recorded before the handler runs, so they are kept even when
                // the handler sends no answer.
                if (frame.size() > 2 && frame[2] == kCmdStream) {
                    std::lock_guard<std::mutex> hold(lock_);
                    requests_.push_back(frame);
                }
                const Bytes reply = handler_(frame);
                // MSG_NOSIGNAL makes a send to a closed peer fail with an error rather than raise
                // SIGPIPE in the test process.
                if (!reply.empty()) (void)!send(peer_, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
    }

    Handler handler_;
    int listener_ = -1;
    int peer_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    // Mutable so that the const streamRequests can lock it.
    mutable std::mutex lock_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

// The data length goes into one byte, so data must be at most 255 bytes.
Bytes frameOf(uint8_t address, const Bytes& data) {
    Bytes f{address, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// A u32 stream sample of the system entity from module 2.
Bytes sampleFrame(uint8_t option, uint32_t value) {
    // Seventeen data bytes, with the value big-endian in bytes 12 to 15: 31000000 is 0x01D905C0,
    // giving 01 D9 05 C0, and the frame starts 02 11 03.
    return frameOf(2, {kCmdSystem, option, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 9,
                       static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                       static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0});
}

// Answers stream control as told; an echo request is answered after two
// stream samples (temperature and option 28), so the samples have passed
// the reader when the echo answer arrives.
struct ScriptedStreams {
    explicit ScriptedStreams(std::function<Bytes(const Bytes&)> control)
        : device([control](const Bytes& f) -> Bytes {
              // A frame addressed 0xAD gets a two-byte frame back: address 2, empty data.
              if (f[0] == 0xAD) return {2, 0};
              if (f.size() > 2 && f[2] == kCmdStream) return control(f);
              // The two sample frames go ahead of the echo answer in the same send, so the reader
              // meets them before the answer that ends the debug call.
              if (f.size() > 2 && f[2] == kCmdEcho) {
                  Bytes out = sampleFrame(kTemperature, 31000000);
                  const Bytes other = sampleFrame(28, 5);
                  out.insert(out.end(), other.begin(), other.end());
                  Bytes echo = f;
                  // The echo comes back unchanged except for its address, which becomes 2.
                  echo[0] = 2;
                  out.insert(out.end(), echo.begin(), echo.end());
                  return out;
              }
              // Any other frame gets no answer.
              return {};
          }),
          module(2, false, 0) {
        // The connection result is stored rather than asserted, and each test asserts it first.
        module.setConfig(direct());
        result = module.connectFromSpec(tcpSpec(0x5C417ED, device.port()));
    }
    // Has the device send the two samples and waits until they were read.
    aErr pushSamples() {
        const uint8_t ping[] = {1, 2};
        return module.debug(ping, sizeof ping);
    }
    // Whether a stream packet of the system entity waits in the link's queue.
    bool samplesQueued() {
        const uint8_t match[] = {kCmdSystem};
        uint8_t length = sizeof match;
        uint8_t buffer[aPACKET_MAX_DATA] = {};
        return module.getLink()->receivePacket(2, match, &length, buffer) == aErrNone;
    }
    // Declaration order matters: device is built before module and destroyed after it, so the
    // scripted device is still serving while the module disconnects.
    ScriptedDevice device;
    Module module;
    aErr result;
};

// Confirms any control request: the request's byte f[3] is echoed with 0x40 set, so an enable
// request 0x81 is answered with 0xC1.
Bytes acceptAll(const Bytes& f) {
    return frameOf(2, {kCmdStream, static_cast<uint8_t>(f[3] | 0x40), 0});
}

// ---- the simulator ----

struct Sim {
    explicit Sim(std::vector<std::string> args) {
        args.insert(args.begin(), BUILD_DIR "/sim/zvsim");
        process = std::make_unique<Background>(args);
        // started is false when no line containing "started" arrived; every test asserts it before
        // using the simulator.
        started = !process->waitForLine("started").empty();
    }
    uint16_t tcpPort(const std::string& serial) {
        const std::string line = process->waitForLine("ready tcp " + serial, 1);
        // The port is the text after the last colon. If no line arrives, rfind gives npos, npos +
        // 1 wraps to 0, and stoi of the empty string throws std::invalid_argument.
        return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    std::unique_ptr<Background> process;
    bool started = false;
};

const std::string kZvwatch = BUILD_DIR "/tools/zvwatch/zvwatch";

}  // namespace

// ---- registration on the wire ----

TEST(StreamingWire, DisablingTheLastRegistrationRemovesTheFilterAndStopsTheWorker) {
    ScriptedStreams s(acceptAll);
    ASSERT_EQ(s.result, aErrNone);
    Link* link = s.module.getLink();
    // Taken after connecting, so the difference counts only threads started by registration.
    const size_t before = threadCount();
    Collector temperature, other;
    ASSERT_EQ(link->registerStreamCallback(2, kCmdSystem, kTemperature, 0, true,
                                           Collector::callback, &temperature),
              aErrNone);
    ASSERT_EQ(link->registerStreamCallback(2, kCmdSystem, 41, 0, true, Collector::callback, &other),
              aErrNone);
    EXPECT_EQ(threadCount(), before + 1);  // one worker for the link
    // The requests: 93, 0x81, 0x20 and the key's low 32 bits.
    const std::vector<Bytes> requests = s.device.streamRequests();
    // Two registrations send two enable requests; the second differs from the first only in its
    // option byte.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], frameOf(2, {kCmdStream, 0x81, 0x20, 2, kCmdSystem, kTemperature, 0}));

    // Both samples are taken off the queue; the one nobody registered (option
    // 28) reaches no callback and fills no cache.
    ASSERT_EQ(s.pushSamples(), aErrNone);
    ASSERT_TRUE(temperature.awaitCount(1));
    EXPECT_NE(temperature.snapshot()[0].thread, std::this_thread::get_id());
    // The worker took both samples off the queue, including option 28, which no registration asked
    // for.
    EXPECT_FALSE(s.samplesQueued());
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(2, kCmdSystem, 28, 0, 0, &value), aErrNotFound);
    EXPECT_TRUE(other.snapshot().empty());

    // One registration left: filter and worker stay.
    ASSERT_EQ(link->enableStream(2, kCmdSystem, 41, 0, false), aErrNone);
    EXPECT_EQ(threadCount(), before + 1);
    EXPECT_EQ(s.device.streamRequests().back(),
              frameOf(2, {kCmdStream, 0x82, 0x20, 2, kCmdSystem, 41, 0}));
    ASSERT_EQ(link->enableStream(2, kCmdSystem, kTemperature, 0, false), aErrNone);
    // With the last registration gone, the worker thread has ended and the count is back to the
    // baseline.
    EXPECT_EQ(threadCount(), before);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny).empty());
    // Without the filter stream packets stay queued like any other.
    ASSERT_EQ(s.pushSamples(), aErrNone);
    EXPECT_TRUE(s.samplesQueued());
    // The temperature callback got nothing from the second push; it still holds one sample.
    EXPECT_EQ(temperature.snapshot().size(), 1u);
}

TEST(StreamingWire, AFailedEnableLeavesNoRegistration) {
    struct Case {
        const char* name;
        Bytes answer;  // to the enable request; empty: none
        aErr result;
    };
    // The refused answer carries 0xC1, then 0x80 and the error code, which registerStreamCallback
    // must return. With no answer at all, the call must end in aErrTimeout.
    const Case cases[] = {
        {"refused", frameOf(2, {kCmdStream, 0xC1, 0x80, aErrInvalidEntity}), aErrInvalidEntity},
        {"unanswered", {}, aErrTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only enable requests (byte 0x81) get the case's answer; any other control request is
        // confirmed by acceptAll.
        ScriptedStreams s([&](const Bytes& f) { return f[3] == 0x81 ? c.answer : acceptAll(f); });
        ASSERT_EQ(s.result, aErrNone);
        const size_t before = threadCount();
        Collector collector;
        EXPECT_EQ(s.module.getLink()->registerStreamCallback(2, kCmdSystem, kTemperature, 0, true,
                                                             Collector::callback, &collector),
                  c.result);
        EXPECT_TRUE(
            s.module.getLink()->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny).empty());
        EXPECT_EQ(threadCount(), before);
        ASSERT_EQ(s.pushSamples(), aErrNone);
        // Samples that stay queued show that no stream filter was left installed.
        EXPECT_TRUE(s.samplesQueued());  // no filter left behind
        EXPECT_TRUE(collector.snapshot().empty());
    }
}

// ---- against the simulator ----

TEST(StreamingE2E, ValuesStreamFromTheSimulator) {
    // Identifier word i is 0x11111111 * (i + 1), so subindex 2 must stream 0x33333333.
    Sim sim({"--module",
             "serial=7E57A001,tcp,multicast=0,hb-ms=0,stream-ms=25,"
             "identifier=11111111:22222222:33333333:44444444"});
    ASSERT_TRUE(sim.started);
    Module module(2, static_cast<uint8_t>(0));
    module.setConfig(direct());
    ASSERT_EQ(module.connectFromSpec(tcpSpec(0x7E57A001, sim.tcpPort("7E57A001"))), aErrNone);
    SystemClass system;
    system.init(&module, 0);
    Link* link = module.getLink();
    // Starting at 9 shows that isLinkStreaming really wrote the 0 that the next line expects.
    uint8_t streaming = 9;
    ASSERT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
    // Before any stream the getter asks the module.
    int32_t temperature = 0;
    EXPECT_EQ(system.getTemperature(&temperature), aErrNone);
    EXPECT_GE(temperature, 31000000);

    Collector collector;
    ASSERT_EQ(system.registerOptionCallback(kTemperature, true, Collector::callback, &collector),
              aErrNone);
    ASSERT_EQ(system.registerOptionCallback(kIdentifier, true, Collector::callback, &collector),
              aErrNone);
    ASSERT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);
    // 25 ms a sample, the temperature changing every 100 ms.
    ASSERT_TRUE(collector.awaitCount(40));
    std::set<uint32_t> temperatures;
    std::set<uint8_t> words;
    uint64_t lastTimestamp = 0;
    for (const Collector::Sample& s : collector.snapshot()) {
        EXPECT_NE(s.thread, std::this_thread::get_id());
        if (s.option == kTemperature) {
            EXPECT_GE(s.value, 31000000u);
            EXPECT_LT(s.value, 32000000u);
            // Temperature timestamps must never decrease in arrival order.
            EXPECT_GE(s.timestamp, lastTimestamp);
            lastTimestamp = s.timestamp;
            temperatures.insert(s.value);
        } else {
            ASSERT_EQ(s.option, kIdentifier);
            ASSERT_LT(s.subindex, 4);
            EXPECT_EQ(s.value, 0x11111111u * (s.subindex + 1u));
            words.insert(s.subindex);
        }
    }
    EXPECT_GE(temperatures.size(), 2u);
    EXPECT_EQ(words.size(), 4u);

    // The getters read the cache: each identifier word from its subindex.
    for (uint8_t word = 0; word < 4; ++word) {
        uint32_t value = 0;
        const aErr err = system.getUEI32(kIdentifier, word, &value);
        // Either result is accepted, but the value must match the streamed word in both cases.
        EXPECT_TRUE(err == aErrNone || err == aErrStreamStale) << err;
        EXPECT_EQ(value, 0x11111111u * (word + 1u));
    }
    Link::StreamStatusEntry entries[8];
    size_t count = 0;
    ASSERT_EQ(system.getStreamStatus(entries, 8, &count), aErrNone);
    EXPECT_EQ(count, 5u);  // the temperature and four identifier words
    // Room for 4 entries is too little for the 5 active ones, so the call fails with aErrSize.
    EXPECT_EQ(system.getStreamStatus(entries, 4, &count), aErrSize);

    ASSERT_EQ(system.setStreamEnabled(false), aErrNone);  // all options of the entity
    ASSERT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny).empty());
    // A stream the module does not have is refused and leaves nothing.
    EXPECT_EQ(link->enableStream(2, 50, 1, 0, true), aErrInvalidEntity);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny).empty());
}

TEST(StreamingE2E, AModuleSharingTheLinkLeavesItsStreamsAlone) {
    Sim sim({"--module", "serial=7E57A003,tcp,multicast=0,hb-ms=0,stream-ms=20"});
    ASSERT_TRUE(sim.started);
    Module watcher(2, static_cast<uint8_t>(0));
    watcher.setConfig(direct());
    ASSERT_EQ(watcher.connectFromSpec(tcpSpec(0x7E57A003, sim.tcpPort("7E57A003"))), aErrNone);
    SystemClass system;
    system.init(&watcher, 0);
    Collector collector;
    ASSERT_EQ(system.registerOptionCallback(kTemperature, true, Collector::callback, &collector),
              aErrNone);
    ASSERT_TRUE(collector.awaitCount(1));
    {
        // Another module object on the same engine link, gone again.
        Module other(2, static_cast<uint8_t>(0));
        // The second module rides on the watcher's link and disconnects again at once; the samples
        // must keep coming afterwards.
        ASSERT_EQ(other.connectThroughLinkModule(&watcher), aErrNone);
        other.disconnect();
    }
    const size_t seen = collector.snapshot().size();
    // Three more samples after the other module left show that the watcher's stream is still
    // enabled.
    EXPECT_TRUE(collector.awaitCount(seen + 3));
    // Unregistering passes an empty callback and a null reference with enable set to false.
    ASSERT_EQ(system.registerOptionCallback(kTemperature, false, {}, nullptr), aErrNone);
}

// ---- zvwatch ----

TEST(StreamingE2E, ZvwatchPrintsStreamedValues) {
    testsupport::StandardPortsLock lock;
    Sim sim({"--tcp-bind", "0.0.0.0", "--module",
             "serial=7E57A002,tcp,hb-ms=0,stream-ms=20,identifier=1:2:3:4"});
    ASSERT_TRUE(sim.started);
    testsupport::RunOptions options;
    options.timeoutSeconds = 60;

    auto counted = testsupport::run(
        {kZvwatch, "-d", "7E57A002", "--entity", "3:0:27", "--count", "5", "--tcpip"}, options);
    EXPECT_EQ(counted.status, 0) << counted.err;
    // Each line is a timestamp, the entity, subindex 0, a decimal value from 30000000 to 39999999,
    // and eight uppercase hex digits in parentheses.
    const std::regex line(R"(\d+ 3:0:27 0 3\d{7} \(0x[0-9A-F]{8}\))");
    size_t lines = 0;
    // Counts only lines that end in a newline; trailing text without one is neither checked nor
    // counted.
    for (size_t at = 0, end; (end = counted.out.find('\n', at)) != std::string::npos;
         at = end + 1, ++lines)
        EXPECT_TRUE(std::regex_match(counted.out.substr(at, end - at), line))
            << counted.out.substr(at, end - at);
    EXPECT_EQ(lines, 5u);

    // A subindexed stream: every word of the identifier.
    auto words = testsupport::run(
        {kZvwatch, "-d", "7E57A002", "-e", "3:0:39", "-n", "8", "-s", "10", "--tcpip"}, options);
    EXPECT_EQ(words.status, 0) << words.err;
    // The simulator was started with identifier=1:2:3:4, so word i streams the value i + 1.
    for (const char* word : {" 3:0:39 0 1 ", " 3:0:39 1 2 ", " 3:0:39 2 3 ", " 3:0:39 3 4 "})
        EXPECT_NE(words.out.find(word), std::string::npos) << words.out;

    // Until SIGINT: the stream is disabled and the exit is clean.
    Background watch({kZvwatch, "-d", "7E57A002", "-e", "3:0:22", "--tcpip"});
    EXPECT_NE(watch.waitForLine(" 3:0:22 0 "), "");
    // stop sends SIGINT; zvwatch must disable the stream and exit with status 0.
    EXPECT_EQ(watch.stop(SIGINT), 0);

    struct Failure {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Failures while running exit with 1, usage errors with 2; each message only needs to appear
    // somewhere in stderr.
    const Failure failures[] = {
        // accepted, but option 10 (a call) has no value to stream
        {{"-d", "7E57A002", "-e", "3:0:10", "-s", "0.5", "--tcpip"},
         1,
         "no values of 3:0:10 arrived from module 7E57A002"},
        {{"-d", "7E57A002", "-e", "50:0:1", "-s", "1", "--tcpip"},
         1,
         "did not start streaming 50:0:1: Invalid entity error"},
        {{"-d", "7E57DEAD", "-e", "3:0:27", "--tcpip"}, 1, "cannot reach module 7E57DEAD"},
        {{"-d", "7E57A002", "-e", "3:0:64"}, 2, "is not CMD:INDEX:OPTION"},
        {{"-d", "xyz", "-e", "3:0:1"}, 2, "'xyz' is not a serial number"},
        {{"-e", "3:0:1"}, 2, "no module given"},
        {{"-d", "7E57A002", "-e", "3:0:1", "--shared", "--usb"}, 2, "--shared excludes"},
        {{"-d", "7E57A002", "-e", "3:0:1", "--count", "0"}, 2, "--count takes"},
    };
    for (const Failure& f : failures) {
        std::vector<std::string> argv{kZvwatch};
        argv.insert(argv.end(), f.args.begin(), f.args.end());
        const auto result = testsupport::run(argv, options);
        EXPECT_EQ(result.status, f.status) << f.message << "\n" << result.err;
        EXPECT_NE(result.err.find(f.message), std::string::npos) << result.err;
    }
    const auto help = testsupport::run({kZvwatch, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: zvwatch -d SERIAL --entity CMD:INDEX:OPTION"),
              std::string::npos);
}

// ---- through a link-sharing server ----

// Streamed values reach client links of a server: stream packets travel in
// the server's batches, which go only to clients that enabled streaming.
TEST(StreamingE2E, ValuesReachClientsThroughAServer) {
    testsupport::StandardPortsLock lock;  // zvshare takes a discovery probe port
    Sim sim({"--module", "serial=7E57A004,tcp,multicast=0,hb-ms=100,stream-ms=20"});
    ASSERT_TRUE(sim.started);
    // zvshare reaches the simulator's own TCP port and reports its serving port at the end of its
    // "serving" line.
    Background share({BUILD_DIR "/tools/zvshare/zvshare", "--tcp",
                      "127.0.0.1:" + std::to_string(sim.tcpPort("7E57A004")), "7E57A004"});
    const std::string serving = share.waitForLine("serving");
    // Makes sure a colon exists before stoi parses the text after it.
    ASSERT_NE(serving.rfind(':'), std::string::npos) << serving;
    linkSpec spec{};
    spec.type = AETHER;
    spec.serial_num = 0x7E57A004;
    spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
    spec.t.ip.ip_port = static_cast<uint32_t>(std::stoi(serving.substr(serving.rfind(':') + 1)));

    // Two clients on the same server; only watcher registers a stream, so quiet must receive no
    // stream batches.
    Module watcher(2, static_cast<uint8_t>(0)), quiet(2, static_cast<uint8_t>(0));
    ASSERT_EQ(watcher.connectFromSpec(spec), aErrNone);
    ASSERT_EQ(quiet.connectFromSpec(spec), aErrNone);
    SystemClass watched, other;
    watched.init(&watcher, 0);
    other.init(&quiet, 0);
    Collector collector;
    ASSERT_EQ(watched.registerOptionCallback(kTemperature, true, Collector::callback, &collector),
              aErrNone);
    ASSERT_TRUE(collector.awaitCount(10));
    for (const Collector::Sample& s : collector.snapshot()) {
        EXPECT_EQ(s.option, kTemperature);
        EXPECT_GE(s.value, 31000000u);
        EXPECT_LT(s.value, 32000000u);
        EXPECT_NE(s.thread, std::this_thread::get_id());
    }
    // Requests of both clients are answered meanwhile; the cache serves the
    // watcher.
    uint32_t serial = 0;
    int32_t temperature = 0;
    // quiet's request is answered while the server streams to watcher.
    EXPECT_EQ(other.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x7E57A004u);
    const aErr err = watched.getTemperature(&temperature);
    EXPECT_TRUE(err == aErrNone || err == aErrStreamStale) << err;
    EXPECT_GE(temperature, 31000000);
    ASSERT_EQ(watched.registerOptionCallback(kTemperature, false, {}, nullptr), aErrNone);
    quiet.disconnect();
    watcher.disconnect();

    // zvwatch finds the shared module by discovery and watches it through
    // zvshare; a module nobody shares is not found that way.
    testsupport::RunOptions options;
    options.timeoutSeconds = 30;
    const auto watched3 = testsupport::run(
        {kZvwatch, "-d", "7E57A004", "-e", "3:0:27", "-n", "3", "--shared"}, options);
    EXPECT_EQ(watched3.status, 0) << watched3.err;
    EXPECT_NE(watched3.err.find("streaming 3:0:27 from module 7E57A004 (shared)"),
              std::string::npos)
        << watched3.err;
    // regex_match covers the whole of stdout, so exactly three well-formed lines are allowed.
    EXPECT_TRUE(std::regex_match(watched3.out,
                                 std::regex(R"((\d+ 3:0:27 0 3\d{7} \(0x[0-9A-F]{8}\)\n){3})")))
        << watched3.out;
    const auto missing =
        testsupport::run({kZvwatch, "-d", "7E57DEAD", "-e", "3:0:27", "--shared"}, options);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot reach module 7E57DEAD through a shared link"),
              std::string::npos)
        << missing.err;
    // zvshare must exit with status 0 on SIGINT.
    EXPECT_EQ(share.stop(SIGINT), 0);
}
