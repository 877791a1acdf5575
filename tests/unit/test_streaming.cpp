// Value streams of a Link without a device: the stream filter fed packets as
// the reader thread would, the callback worker, the value cache, the ring,
// sample parsing and key packing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Link.h"
#include "LinkImpl.h"
#include "StreamRing.h"
#include "aBytes.h"

using namespace Veltrina::Zentrovia;
using Veltrina::LocklessQueue_SPSC;

namespace {

// Exercises value streaming of Link::impl with no device attached. sample() builds stream packets
// byte by byte. Streams puts registrations straight into the record's streamMap under streamLock
// and hands packets to linkStreamFilter as the reader thread would, and Recorder collects the
// callbacks that the record's worker thread then runs. The tests cover key packing, sample
// parsing, the per-key value cache, the ring's capacity, wildcard matching, drops on a full queue
// and stopping the worker. kWait bounds every wait, so a hang fails the test instead of stalling
// it. kAny, 0xFF, means any value in a registration or filter.
constexpr uint8_t kAny = 0xFF;
constexpr auto kWait = std::chrono::seconds(10);

// The defaults describe a U32 sample for module 2, command 3, option 22, index 0, with timestamp
// high half 1 and low half 2; tests override single fields with designated initializers.
struct SampleSpec {
    uint8_t module = 2, command = 3, option = 22, index = 0;
    uint8_t type = Link::STREAM_PACKET_U32;
    uint8_t subindex = 0;
    uint64_t timestamp = 0x0000000100000002ull;
    uint32_t value = 0;
    uint8_t sequence = 0;
    int extra = 0;  // data bytes added (or, negative, cut) after building
};

// Value width in bytes per type: 1 and 5 take one, 2 and 6 take two, and every other type, unknown
// ones included, takes four.
uint8_t widthOf(uint8_t type) {
    switch (type) {
        case 1:
        case 5:
            return 1;
        case 2:
        case 6:
            return 2;
        default:
            return 4;
    }
}

// Writes command, option, the index with bit 0x40 set, type, a subindex byte for types 5 to 7
// only, the timestamp as two big-endian 32-bit halves, the value at its width, and the sequence
// byte. The length is the written count plus extra: a U8 sample is 4 + 8 + 1 + 1 = 14 bytes, and a
// subindexed U32 sample is 5 + 8 + 4 + 1 = 18.
aPacket sample(const SampleSpec& s) {
    uint8_t data[aPACKET_MAX_DATA] = {};
    zv::ByteWriter w(data, sizeof data);
    w.u8(s.command);
    w.u8(s.option);
    w.u8(static_cast<uint8_t>(s.index | 0x40));
    w.u8(s.type);
    if (s.type >= 5 && s.type <= 7) w.u8(s.subindex);
    w.u32be(static_cast<uint32_t>(s.timestamp >> 32));
    w.u32be(static_cast<uint32_t>(s.timestamp));
    const uint8_t width = widthOf(s.type);
    if (width == 1) w.u8(static_cast<uint8_t>(s.value));
    if (width == 2) w.u16be(static_cast<uint16_t>(s.value));
    if (width == 4) w.u32be(s.value);
    w.u8(s.sequence);
    aPacket p{};
    // extra changes only the declared length; the bytes in the buffer are written the same either
    // way.
    aPacket_Fill(&p, s.module, static_cast<uint8_t>(w.position() + s.extra), data);
    return p;
}

// Callback invocations as the worker delivers them.
struct Recorder {
    // One delivered callback: option, subindex and value as parsed, the thread it ran on, and the
    // registration's tag.
    struct Call {
        uint8_t option, subindex;
        uint32_t value;
        std::thread::id thread;
        int tag;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Call> calls;

    // Each callback parses its sample, records it under the lock with the low six bits of the
    // option byte, wakes awaitCount and returns true.
    static Link::StreamCallback callback(int tag) {
        return [tag](const aPacket* packet, void* ref) {
            auto* self = static_cast<Recorder*>(ref);
            uint32_t value = 0;
            uint8_t subindex = 0;
            Link::getStreamSample(packet, nullptr, &value, &subindex);
            std::lock_guard<std::mutex> hold(self->lock);
            self->calls.push_back({static_cast<uint8_t>(packet->data[1] & 0x3F), subindex, value,
                                   std::this_thread::get_id(), tag});
            self->changed.notify_all();
            return true;
        };
    }
    // Waits until at least n calls are recorded, and returns false if kWait passes first.
    bool awaitCount(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, kWait, [&] { return calls.size() >= n; });
    }
    size_t countTag(int tag) {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (const Call& c : calls) n += c.tag == tag;
        return n;
    }
};

// A link record with registrations made directly (no device to ask) and a
// running worker; packets go through the filter as on the reader thread.
struct Streams {
    // The record has no device, only a name; its worker starts at construction so that fed packets
    // get delivered.
    Streams() : record(nullptr, "streams") { record.startWorker(); }
    void registerKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                     Link::StreamCallback callback, void* ref) {
        // The key uses subindex kAny, so one registration matches every subindex; streamMap is
        // written under streamLock because the filter reads it.
        const uint64_t key = Link::createStreamKey(module, command, option, index, kAny);
        std::lock_guard<std::mutex> hold(record.streamLock);
        record.streamMap[key] = {key, 0, std::move(callback), ref, 0};
    }
    // Returns whether the filter consumed the packet.
    bool feed(const aPacket& p) { return Link::impl::linkStreamFilter(&p, &record); }
    // Reads the cache for module 2 and command 3, the sample() defaults.
    aErr cached(uint8_t option, uint8_t subindex, uint32_t* value, uint8_t index = 0) {
        return record.readStreamValue(Link::createStreamKey(2, 3, option, index, subindex), value);
    }
    Link::impl record;
};

}  // namespace

// ---- packing and parsing ----

TEST(StreamKey, ElementsRoundTrip) {
    const uint64_t key = Link::createStreamKey(0x12, 0x34, 0x56, 0x78, 0x9A);
    // The subindex goes in bits 32 to 39, and module, command, option and index fill bits 31 down
    // to 0, so 0x12, 0x34, 0x56, 0x78 and 0x9A give 0x9A12345678.
    EXPECT_EQ(key, 0x9A12345678ull);
    const uint8_t expected[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    for (uint8_t e = 0; e < 5; ++e)
        EXPECT_EQ(Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)), expected[e]);
    uint32_t high = 0, low = 0;
    // A 64-bit timestamp splits into its upper and lower 32 bits.
    Link::getTimestampParts(0x1122334455667788ull, &high, &low);
    EXPECT_EQ(high, 0x11223344u);
    EXPECT_EQ(low, 0x55667788u);
}

TEST(StreamSample, EveryTypeAndEveryMalformation) {
    struct Case {
        SampleSpec spec;
        uint8_t length;  // 0: not checked
        Link::STREAM_PACKET type;
        aErr result;
        uint32_t value;
    };
    const Case cases[] = {
        {{.type = 1, .value = 0xAB}, 14, Link::STREAM_PACKET_U8, aErrNone, 0xAB},
        {{.type = 2, .value = 0xABCD}, 15, Link::STREAM_PACKET_U16, aErrNone, 0xABCD},
        {{.type = 3, .value = 0xDEADBEEF}, 17, Link::STREAM_PACKET_U32, aErrNone, 0xDEADBEEF},
        {{.type = 5, .subindex = 7, .value = 0x12},
         15,
         Link::STREAM_PACKET_SUBINDEX_U8,
         aErrNone,
         0x12},
        {{.type = 6, .subindex = 7, .value = 0x1234},
         16,
         Link::STREAM_PACKET_SUBINDEX_U16,
         aErrNone,
         0x1234},
        {{.type = 7, .subindex = 7, .value = 0x12345678},
         18,
         Link::STREAM_PACKET_SUBINDEX_U32,
         aErrNone,
         0x12345678},
        // a packet of a multi-packet value
        {{.type = 3, .sequence = 0x81}, 0, Link::STREAM_PACKET_BYTES, aErrSize, 0},
        {{.type = 9}, 0, Link::STREAM_PACKET_UNKNOWN, aErrUnknown, 0},
        // a non-zero sequence byte on a sample of the right length
        {{.type = 1, .sequence = 0x01}, 14, Link::STREAM_PACKET_BYTES, aErrSize, 0},
        // wrong lengths for the type: one byte too many, one too few, header only
        {{.type = 3, .extra = 1}, 18, Link::STREAM_PACKET_U32, aErrPacket, 0},
        {{.type = 7, .value = 0x12345600, .extra = -1},
         17,
         Link::STREAM_PACKET_SUBINDEX_U32,
         aErrPacket,
         0},
        {{.type = 1, .extra = -9}, 5, Link::STREAM_PACKET_U8, aErrPacket, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << int(c.spec.type) << " extra " << c.spec.extra);
        const aPacket p = sample(c.spec);
        // The built length is checked only for rows that give one, which ties the layout in
        // sample() to the expected sizes.
        if (c.length) {
            EXPECT_EQ(p.length, c.length);
        }
        // Every row, malformed or not, is still a stream packet; only the sample check differs.
        EXPECT_TRUE(Link::isStreamPacket(&p));
        EXPECT_EQ(Link::getStreamPacketType(&p), c.type);
        uint64_t timestamp = 0;
        uint32_t value = 0;
        // The value 0xEE shows that a successful parse writes the subindex: 7 for subindex types
        // and 0 otherwise.
        uint8_t subindex = 0xEE;
        EXPECT_EQ(Link::getStreamSample(&p, &timestamp, &value, &subindex), c.result);
        // isStreamSample is true exactly when getStreamSample succeeds.
        EXPECT_EQ(Link::isStreamSample(&p), c.result == aErrNone);
        if (c.result != aErrNone) continue;
        EXPECT_EQ(timestamp, c.spec.timestamp);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(subindex, Link::isSubindexType(c.type) ? 7 : 0);
    }
    // An answer to a get is no stream packet.
    const uint8_t answer[] = {3, 22, 0, 0, 0, 0, 1};
    aPacket p{};
    aPacket_Fill(&p, 2, sizeof answer, answer);
    EXPECT_EQ(Link::getStreamSample(&p, nullptr, nullptr, nullptr), aErrPacket);
}

// ---- the ring ----

TEST(StreamRing, FullRingRefusesInsteadOfWaiting) {
    // A ring sized 5 accepts only four items, and the fifth push returns false at once instead of
    // waiting.
    LocklessQueue_SPSC<int, 5> ring;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.push(i));
    EXPECT_FALSE(ring.push(99));
    int v = -1;
    ASSERT_TRUE(ring.pop(v));
    EXPECT_EQ(v, 0);
    // After one pop a push succeeds again, and items come out in push order across the wrap.
    EXPECT_TRUE(ring.push(4));
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(ring.pop(v));
        EXPECT_EQ(v, i);
    }
    EXPECT_FALSE(ring.pop(v));
    EXPECT_TRUE(ring.empty());
}

// ---- filter, cache and worker ----

TEST(StreamFilter, CallbacksRunOnTheWorkerForEverySubindex) {
    Recorder rec;
    Streams s;
    s.registerKey(2, 3, 22, 0, Recorder::callback(1), &rec);
    // The single registration's kAny subindex must match each of these, up to 200.
    const uint8_t subindexes[] = {0, 1, 5, 31, 200};
    for (uint8_t sub : subindexes)
        EXPECT_TRUE(s.feed(sample({.type = 7, .subindex = sub, .value = 1000u + sub})));
    ASSERT_TRUE(rec.awaitCount(std::size(subindexes)));
    std::set<uint8_t> seen;
    for (const Recorder::Call& c : rec.calls) {
        // Callbacks run on the worker, never on the thread that fed the packet.
        EXPECT_NE(c.thread, std::this_thread::get_id());
        EXPECT_EQ(c.value, 1000u + c.subindex);
        seen.insert(c.subindex);
    }
    EXPECT_EQ(seen, std::set<uint8_t>(std::begin(subindexes), std::end(subindexes)));
    // Each subindex has its own cached value.
    for (uint8_t sub : subindexes) {
        uint32_t value = 0;
        EXPECT_EQ(s.cached(22, sub, &value), aErrNone);
        EXPECT_EQ(value, 1000u + sub);
    }
}

TEST(StreamFilter, ACachedValueGoesStaleAfterOneRead) {
    Streams s;
    s.registerKey(2, 3, 22, 0, {}, nullptr);
    uint32_t value = 0;
    // Before any sample arrives nothing is cached, so the read gives aErrNotFound.
    EXPECT_EQ(s.cached(22, 0, &value), aErrNotFound);
    struct Step {
        uint32_t fed;  // 0: nothing arrives before the read
        aErr read;
        uint32_t value;
    };
    // A fresh value reads once as aErrNone, and reading again without a new sample gives
    // aErrStreamStale but still returns the last value: 7, stale 7, stale 7, then 8 and 9 each
    // fresh, then stale 9.
    const Step steps[] = {
        {7, aErrNone, 7}, {0, aErrStreamStale, 7}, {0, aErrStreamStale, 7},
        {8, aErrNone, 8}, {9, aErrNone, 9},        {0, aErrStreamStale, 9},
    };
    for (const Step& step : steps) {
        if (step.fed) {
            EXPECT_TRUE(s.feed(sample({.value = step.fed})));
        }
        EXPECT_EQ(s.cached(22, 0, &value), step.read);
        EXPECT_EQ(value, step.value);
    }
}

TEST(StreamFilter, WildcardKeys) {
    struct Case {
        uint8_t module, command, option, index;  // registration, 0xFF = any
        SampleSpec packet;
        bool fires;
    };
    // Each row registers one key and feeds one packet built from the sample() defaults with the
    // listed changes.
    const Case cases[] = {
        {2, 3, 22, 0, {}, true},
        {2, 3, kAny, 0, {}, true},
        {2, 3, 22, kAny, {.index = 4}, true},
        {2, kAny, 22, 0, {.command = 5}, true},
        {2, kAny, kAny, kAny, {.command = 10, .option = 1, .index = 3}, true},
        {2, 3, 22, 0, {.type = 5, .subindex = 9, .value = 1}, true},
        {2, 3, 22, 0, {.option = 21}, false},
        {2, 3, 22, 0, {.index = 1}, false},
        {2, 3, kAny, 0, {.command = 6}, false},
        {2, kAny, kAny, kAny, {.module = 4}, false},
        {4, 3, 22, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.module) << "," << int(c.command) << ","
                                        << int(c.option) << "," << int(c.index));
        Recorder rec;
        Streams s;
        s.registerKey(c.module, c.command, c.option, c.index, Recorder::callback(1), &rec);
        // Runs after everything queued before it: the worker keeps order.
        s.registerKey(6, 60, 0, 0, Recorder::callback(2), &rec);
        const aPacket p = sample(c.packet);
        EXPECT_TRUE(s.feed(p));  // consumed whether or not anything matched
        EXPECT_TRUE(s.feed(sample({.module = 6, .command = 60, .option = 0})));
        // On a match the tag-1 call comes before the tag-2 call; without one, the tag-2 call alone
        // ends the wait.
        ASSERT_TRUE(rec.awaitCount(c.fires ? 2 : 1));
        EXPECT_EQ(rec.countTag(1), c.fires ? 1u : 0u);
        uint32_t value = 0;
        // The cache is filled only when a registration matched; its key uses the packet's subindex
        // for types 5 and above and 0 otherwise.
        const aErr cached = s.record.readStreamValue(
            Link::createStreamKey(c.packet.module, c.packet.command, c.packet.option,
                                  c.packet.index, c.packet.type >= 5 ? c.packet.subindex : 0),
            &value);
        EXPECT_EQ(cached, c.fires ? aErrNone : aErrNotFound);
    }
}

TEST(StreamFilter, OnlyStreamPacketsAreConsumed) {
    Streams s;
    s.registerKey(2, 3, kAny, kAny, {}, nullptr);
    const uint8_t getAnswer[] = {3, 22, 0, 0, 0, 0, 1};
    aPacket p{};
    aPacket_Fill(&p, 2, sizeof getAnswer, getAnswer);
    // A get answer is not a stream packet, so the filter does not consume it.
    EXPECT_FALSE(s.feed(p));
    // A multi-packet stream value is handed on but fills no cache.
    EXPECT_TRUE(s.feed(sample({.sequence = 0x80})));
    uint32_t value = 0;
    // The multi-packet value left no cache entry for option 22.
    EXPECT_EQ(s.cached(22, 0, &value), aErrNotFound);
}

TEST(StreamFilter, AFullRingDropsRatherThanBlocks) {
    // The first callback holds the worker until the filter has overfilled the ring.
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool entered = false, open = false;
    std::atomic<size_t> calls{0};
    auto gated = [&](const aPacket*, void*) {
        std::unique_lock<std::mutex> hold(gateLock);
        if (!entered) {
            entered = true;
            gateChanged.notify_all();
            gateChanged.wait_for(hold, kWait, [&] { return open; });
        }
        ++calls;
        gateChanged.notify_all();
        return true;
    };
    Streams s;
    s.registerKey(2, 3, 22, 0, gated, nullptr);
    // The worker pops this packet and blocks in the gated callback, so the ring is empty when the
    // loop below starts.
    EXPECT_TRUE(s.feed(sample({})));
    {
        std::unique_lock<std::mutex> hold(gateLock);
        ASSERT_TRUE(gateChanged.wait_for(hold, kWait, [&] { return entered; }));
    }
    constexpr size_t kFed = 600;
    // The test expects the ring to hold kAsyncQueueCapacity - 1 packets while the worker is
    // blocked, so kFed has to exceed that number.
    const size_t queued = Link::impl::kAsyncQueueCapacity - 1;
    for (size_t i = 0; i < kFed; ++i) EXPECT_TRUE(s.feed(sample({.value = uint32_t(i)})));
    // Every packet beyond that count is dropped and counted, and feed still returns true without
    // waiting.
    EXPECT_EQ(s.record.droppedCallbacks(), kFed - queued);
    {
        std::unique_lock<std::mutex> hold(gateLock);
        open = true;
        gateChanged.notify_all();
        // Once released, the worker runs the first callback plus each queued one; dropped packets
        // never arrive.
        ASSERT_TRUE(gateChanged.wait_for(hold, kWait, [&] { return calls == 1 + queued; }));
    }
    // With the worker stopped, no late delivery can change the count checked next.
    s.record.stopWorker();
    EXPECT_EQ(calls, 1 + queued);
}

TEST(StreamFilter, StoppingWaitsForARunningCallback) {
    // Once streaming is off the application may free what its callbacks use:
    // stopping returns only after the running callback has.
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool entered = false, open = false, finished = false;
    auto gated = [&](const aPacket*, void*) {
        std::unique_lock<std::mutex> hold(gateLock);
        entered = true;
        gateChanged.notify_all();
        gateChanged.wait_for(hold, kWait, [&] { return open; });
        finished = true;
        return true;
    };
    Streams s;
    s.registerKey(2, 3, 22, 0, gated, nullptr);
    EXPECT_TRUE(s.feed(sample({})));
    {
        std::unique_lock<std::mutex> hold(gateLock);
        ASSERT_TRUE(gateChanged.wait_for(hold, kWait, [&] { return entered; }));
    }
    // stopStreaming runs on another thread because it has to block while the callback is held.
    auto stopped = std::async(std::launch::async, [&] {
        s.record.stopStreaming();
        std::lock_guard<std::mutex> hold(gateLock);
        return finished;
    });
    // After 100 ms the stop is still waiting, so it has not returned while the callback runs.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> hold(gateLock);
        open = true;
        gateChanged.notify_all();
    }
    ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
    // By the time stopStreaming returned, the callback had finished.
    EXPECT_TRUE(stopped.get());
    // Stopping also leaves no active stream keys.
    EXPECT_TRUE(s.record.filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
}

TEST(StreamFilter, ACallbackMayStopItsOwnWorker) {
    Streams s;
    std::promise<void> returned;
    auto stopper = [&](const aPacket*, void*) {
        // Stopping from inside the worker's own callback must return rather than wait on itself;
        // the promise shows that it did.
        s.record.stopWorker();
        returned.set_value();
        return true;
    };
    s.registerKey(2, 3, 22, 0, stopper, nullptr);
    EXPECT_TRUE(s.feed(sample({})));
    ASSERT_EQ(returned.get_future().wait_for(kWait), std::future_status::ready);
    // Stopped: nothing more is queued, and a new worker can start.
    EXPECT_EQ(s.record.startWorker(), aErrNone);
}

// ---- registrations without a device ----

TEST(StreamRegistration, RefusalsLeaveNothingRegistered) {
    // A link made only from a name has no connection.
    Link link("unconnected");
    struct Case {
        uint8_t module;
        aErr result;
    };
    // Modules 1 and 0xFF are refused as parameters, while module 2 passes that check and then
    // fails for lack of a connection.
    const Case cases[] = {{1, aErrParam}, {0xFF, aErrParam}, {2, aErrConnection}};
    for (const Case& c : cases) {
        EXPECT_EQ(
            link.registerStreamCallback(c.module, 3, 22, 0, true, Recorder::callback(1), nullptr),
            c.result);
        EXPECT_EQ(link.enableStream(c.module, 3, kAny, 0, true), c.result);
        // No refusal leaves a key registered.
        EXPECT_TRUE(link.filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny).empty());
    }
    Link::StreamStatusEntry entries[4];
    size_t count = 0;
    EXPECT_EQ(link.getStreamStatus(2, kAny, kAny, kAny, kAny, entries, 4, &count), aErrConnection);
    uint8_t state = 0;
    EXPECT_EQ(link.isLinkStreaming(2, &state), aErrConnection);
    uint32_t value = 0;
    // A value lookup on the unconnected link gives aErrNotFound, not aErrConnection.
    EXPECT_EQ(link.getStreamValue(2, 3, 22, 0, 0, &value), aErrNotFound);
}
