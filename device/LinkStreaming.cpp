// Value streams of a Link: registrations, the value cache the entity getters
// read first, the filter that takes stream packets off the reader thread and
// the worker that runs the callbacks.
#include <time.h>

#include <cerrno>
#include <system_error>

#include "Link.h"
#include "LinkImpl.h"
#include "aBytes.h"
#include "aLink.h"

namespace Veltrina {
namespace Zentrovia {
namespace {

// Stands for "any value" both in a stream key element and in the match arguments of the lookups
// below; a key element that is itself 0xFF is matched only by a 0xFF argument.
constexpr uint8_t kAny = 0xFF;
constexpr uint8_t kCmdStream = 93;
// Used as the option byte of command kCmdStream: sStreamControl sends them with the set bit, and
// isLinkStreaming sends kStreamEnable as a get.
constexpr uint8_t kStreamEnable = 1, kStreamDisable = 2;
// An idle worker looks at its stop flag at least this often; stopping also
// wakes it at once.
constexpr uint32_t kWorkerIdleWaitMs = 500;
// Sample data bytes: command, option, specifier, type, then the timestamp.
constexpr uint8_t kSampleHeader = 4;
// With kSampleHeader and the value width, this gives the exact length a single sample must have
// (see sCheckStreamSampleLength).
constexpr uint8_t kTimestampBytes = 8;

struct KeyElement {
    unsigned shift;
};
// Indexed by the STREAM_KEY values, so the entries must stay in the enum's order: module 24,
// command 16, option 8, index 0, subindex 32. For example, module 2, command 5, option 1, index 0
// and subindex 3 give the key 0x0302050100.
constexpr KeyElement kKeyElements[] = {{24}, {16}, {8}, {0}, {32}};

// Clears the element's byte and then ORs in the new value. For example, key 0x0302050100 with
// STREAM_KEY_INDEX set to 0xFF becomes 0x03020501FF.
uint64_t sWithElement(uint64_t key, Link::STREAM_KEY element, uint8_t value) {
    const unsigned shift = kKeyElements[element].shift;
    return (key & ~(uint64_t{0xFF} << shift)) | uint64_t{value} << shift;
}

// Each of the five elements must equal the wanted byte unless that wanted byte is kAny. A
// registration holding 0xFF in an element is therefore found only by a query that also passes 0xFF
// there or asks for any.
bool sMatches(uint64_t key, uint8_t module, uint8_t command, uint8_t option, uint8_t index,
              uint8_t subindex) {
    const uint8_t wanted[] = {module, command, option, index, subindex};
    for (uint8_t e = 0; e < 5; ++e) {
        const uint8_t element = Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e));
        if (wanted[e] != kAny && wanted[e] != element) return false;
    }
    return true;
}

// True for registration keys, whose subindex is always 0xFF. getStreamStatus uses this to leave
// registrations out and report only cached values.
bool sHasWildcard(uint64_t key) {
    for (uint8_t e = 0; e < 5; ++e)
        if (Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)) == kAny) return true;
    return false;
}

// Value width of a sample type; 0 for types that are no single sample.
uint8_t sValueWidth(Link::STREAM_PACKET type) {
    switch (type) {
        case Link::STREAM_PACKET_U8:
        case Link::STREAM_PACKET_SUBINDEX_U8:
            return 1;
        case Link::STREAM_PACKET_U16:
        case Link::STREAM_PACKET_SUBINDEX_U16:
            return 2;
        case Link::STREAM_PACKET_U32:
        case Link::STREAM_PACKET_SUBINDEX_U32:
            return 4;
        default:
            return 0;
    }
}

// The data length a single sample of that type has; 0 for none.
uint8_t sCheckStreamSampleLength(Link::STREAM_PACKET type) {
    // For example, U16 gives 4 + 0 + 8 + 2 + 1 = 15 bytes, and SUBINDEX_U32 gives 4 + 1 + 8 + 4 +
    // 1 = 18. The last byte is the sequence byte.
    const uint8_t width = sValueWidth(type);
    if (width == 0) return 0;
    return static_cast<uint8_t>(kSampleHeader + (Link::isSubindexType(type) ? 1 : 0) +
                                kTimestampBytes + width + 1);
}

// Stream control request (enable or disable the key's low 32 bits) and its answer.
aErr sStreamControl(Link* link, uint8_t module, uint8_t option, uint64_t key) {
    // The cast to 32 bits keeps the module, command, option and index and drops the subindex. The
    // answer is awaited with the set-reply option and index 0, and an error answer's code is
    // handed back as the aErr.
    uei message{};
    message.module = module;
    message.command = kCmdStream;
    message.option = static_cast<uint8_t>(option | ueiOPTION_SET);
    message.specifier = ueiSPECIFIER_REQUEST;
    message.type = ueiTYPE_INT;
    message.intVal = static_cast<uint32_t>(key);
    aErr err = link->sendUEI(message);
    if (err != aErrNone) return err;
    err = link->receiveUEI(module, kCmdStream, static_cast<uint8_t>(option | ueiOPTION_SET_REPLY),
                           0, &message);
    if (err != aErrNone) return err;
    if (message.specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(message.byteVal);
    return aErrNone;
}

// Owns its own reference to the worker state, so it keeps running on that state even after the
// link has let it go. Each post consumes one wait. A post that finds the stop flag set, or finds
// no job, just loops.
void sAsyncWork(std::shared_ptr<Link::impl::AsyncWorker> worker) {
    Link::impl::asyncPacket job;
    while (!worker->stop.load()) {
        // A time-out only looks at the stop flag again; stopping posts too.
        if (!worker->wait(kWorkerIdleWaitMs)) continue;
        if (worker->stop.load() || !worker->queue.pop(job)) continue;
        try {
            job.callback(&job.packet, job.reference);
        } catch (...) {
            // An application callback must not end the worker.
        }
        // Releases the finished job's callback and whatever it captured before the next wait.
        job = Link::impl::asyncPacket{};
    }
}

// Stops a worker that has been taken off its link and waits for it, so no
// callback still runs once streaming is off (the application may free what
// its callbacks use). Only a worker stopped from one of its own callbacks
// cannot be waited for: it is let go, and it only touches its own state.
void sRetireWorker(std::thread thread, const std::shared_ptr<Link::impl::AsyncWorker>& worker) {
    if (worker) {
        // The stop flag is set before the post, so the woken worker sees it on its next check.
        worker->stop.store(true);
        worker->signal();
    }
    if (!thread.joinable()) return;
    // A thread cannot join itself; std::thread::join would throw in that case. The worker's own
    // thread is therefore detached instead.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

}  // namespace

// ---- the worker's state ----

Link::impl::AsyncWorker::AsyncWorker() {
    // A count of 0 that is shared only between threads of this process. Each signal adds one post.
    sem_init(&wake, 0, 0);
}

Link::impl::AsyncWorker::~AsyncWorker() {
    sem_destroy(&wake);
}

void Link::impl::AsyncWorker::signal() {
    sem_post(&wake);
}

// The deadline is absolute on CLOCK_MONOTONIC, so changes to the wall clock neither shorten nor
// stretch the wait. For example, 1500 ms adds 1 s and 500000000 ns, and the nanoseconds carry into
// seconds once they reach 1e9.
bool Link::impl::AsyncWorker::wait(uint32_t timeoutMs) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // An interrupted wait retries with the same deadline. Any other failure, such as the time
    // running out, returns false.
    while (sem_clockwait(&wake, CLOCK_MONOTONIC, &until) != 0)
        if (errno != EINTR) return false;
    return true;
}

// ---- the record's stream operations ----

aErr Link::impl::startWorker() {
    // Reached under streamFilterLock. A joinable thread means a worker is already running. The
    // thread starts before asyncWorker is published; until then queueAsyncCallback finds no worker
    // and queues nothing.
    if (asyncThread.joinable()) return aErrNone;
    auto worker = std::make_shared<AsyncWorker>();
    try {
        asyncThread = std::thread(sAsyncWork, worker);
    } catch (const std::system_error&) {
        // The new state is freed here, and asyncWorker and asyncThread are left as they were.
        return aErrResource;
    }
    std::lock_guard<std::mutex> hold(streamLock);
    asyncWorker = std::move(worker);
    return aErrNone;
}

void Link::impl::stopWorker() {
    std::thread thread;
    std::shared_ptr<AsyncWorker> worker;
    {
        // The locks are taken in the same order as in sApplyStreamFilter (filter lock, then stream
        // lock), so the two cannot deadlock.
        std::lock_guard<std::mutex> filterHold(streamFilterLock);
        std::lock_guard<std::mutex> hold(streamLock);
        worker = std::move(asyncWorker);
        thread = std::move(asyncThread);
    }
    sRetireWorker(std::move(thread), worker);
}

uint64_t Link::impl::droppedCallbacks() {
    std::lock_guard<std::mutex> hold(streamLock);
    // Counts only what the current worker dropped. A new worker starts again from 0, and with no
    // worker running the result is 0.
    return asyncWorker ? asyncWorker->dropped.load() : 0;
}

namespace {
enum class FilterWanted { Off, On, AsMapSays };
}

// Decides on or off, and on "off" moves the worker out, all under the locks. Stopping and joining
// happen only after the locks are released.
static aErr sApplyStreamFilter(Link::impl& self, FilterWanted wanted) {
    std::thread retiredThread;
    std::shared_ptr<Link::impl::AsyncWorker> retired;
    aErr err = aErrNone;
    {
        // Never taken by the filter, so waiting here for a running filter
        // call to end (the engine's user-filter lock) cannot deadlock.
        std::lock_guard<std::mutex> filterHold(self.streamFilterLock);
        bool on = wanted == FilterWanted::On;
        if (wanted == FilterWanted::AsMapSays) {
            std::lock_guard<std::mutex> hold(self.streamLock);
            on = !self.streamMap.empty();
        }
        if (on) {
            // Returns before any state changes; the lock_guard releases streamFilterLock.
            if (!self.holdsLink()) return aErrConnection;
            // The worker first: the filter queues for it from its first call.
            err = self.startWorker();
            if (err == aErrNone)
                err =
                    aLink_InstallUserPacketFilter(self.linkId, Link::impl::linkStreamFilter, &self);
            if (err == aErrNone) self.streamFilterInstalled = true;
        } else {
            // Only a filter this record installed is removed, and only while an engine link id
            // exists to remove it from.
            if (self.streamFilterInstalled && self.holdsLink())
                aLink_InstallUserPacketFilter(self.linkId, nullptr, nullptr);
            self.streamFilterInstalled = false;
            std::lock_guard<std::mutex> hold(self.streamLock);
            self.streamMap.clear();
            // Moved out under streamLock, so a filter call that runs after this sees no worker and
            // queues nothing.
            retired = std::move(self.asyncWorker);
            retiredThread = std::move(self.asyncThread);
        }
    }
    // Joined outside the locks: a callback may be registering streams.
    sRetireWorker(std::move(retiredThread), retired);
    return err;
}

aErr Link::impl::installStreamFilter(bool on) {
    return sApplyStreamFilter(*this, on ? FilterWanted::On : FilterWanted::Off);
}

aErr Link::impl::syncStreamFilter() {
    return sApplyStreamFilter(*this, FilterWanted::AsMapSays);
}

// The off path never sets an error, so ignoring the result loses nothing.
void Link::impl::stopStreaming() {
    sApplyStreamFilter(*this, FilterWanted::Off);
}

// Nothing to queue (no callback, or no running worker) counts as success; only a full queue
// returns false. The callback is copied, so a later re-registration does not change jobs already
// queued. There is one post per pushed job.
bool Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket& packet) {
    if (!entry.callback || !asyncWorker) return true;
    asyncPacket job;
    job.callback = entry.callback;
    job.reference = entry.reference;
    job.packet = packet;
    if (!asyncWorker->queue.push(job)) {
        asyncWorker->dropped.fetch_add(1);
        return false;
    }
    asyncWorker->signal();
    return true;
}

// Returning false leaves a packet for other filters and waiters. Returning true takes the stream
// packet off the inbound queue.
bool Link::impl::linkStreamFilter(const aPacket* packet, void* ref) {
    // Unsolicited stream packets are never answers anybody waits for: left
    // queued, one would pass for the answer to a get of the same option.
    if (!isStreamPacket(packet)) return false;
    auto* self = static_cast<impl*>(ref);
    const STREAM_PACKET type = getStreamPacketType(packet);
    zv::ByteReader r(packet->data, packet->length);
    const uint8_t command = r.u8();
    // The masks strip the flag bits so the key matches what registrations and getters build from
    // plain option and index values.
    const uint8_t option = r.u8() & ueiOPTION_MASK;
    const uint8_t index = r.u8() & ueiSPECIFIER_INDEX_MASK;
    r.u8();  // type
    // Types without a subindex are keyed with subindex 0, so getStreamValue must pass 0 for them.
    const uint8_t subindex = isSubindexType(type) ? r.u8() : 0;
    const uint64_t key = createStreamKey(packet->address, command, option, index, subindex);
    uint32_t value = 0;
    // Only single-value samples update the cache. Packets of a multi-packet value still go to the
    // callbacks.
    const bool sample = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    std::lock_guard<std::mutex> hold(self->streamLock);
    // Usually a cache entry. Registrations always hold subindex 0xFF, so they are reached through
    // the wildcard subsets below; a packet whose own subindex byte is 0xFF is the exception.
    auto exact = self->streamMap.find(key);
    if (exact != self->streamMap.end()) {
        self->queueAsyncCallback(exact->second, *packet);
        if (sample) {
            exact->second.lastValue = value;
            exact->second.fresh = 1;
        }
    }
    // Registrations with wildcards, in the order of the wildcard set's
    // number: bit 0 index, bit 1 option, bit 2 command, bit 3 subindex.
    static constexpr STREAM_KEY kWildcardBits[] = {STREAM_KEY_INDEX, STREAM_KEY_OPTION,
                                                   STREAM_KEY_CMD, STREAM_KEY_SUBINDEX};
    // Starts with the exact key so no lookup is repeated. Sixteen slots hold that key plus the 15
    // subsets. For example, a registration for command 5, option 1, index 0 has only its subindex
    // wildcarded and is found at subset 8. One with command 0xFF is found at subset 12.
    uint64_t seen[16] = {key};
    size_t seenCount = 1;
    bool wildcardMatched = false;
    // The module element is never wildcarded, which matches registerStreamCallback's refusal of
    // module 0xFF.
    for (unsigned subset = 1; subset < 16; ++subset) {
        uint64_t wildcard = key;
        for (unsigned bit = 0; bit < 4; ++bit)
            if (subset & (1u << bit)) wildcard = sWithElement(wildcard, kWildcardBits[bit], kAny);
        // A packet element that is 0xFF itself makes some subsets the same key.
        bool repeated = false;
        for (size_t i = 0; i < seenCount; ++i) repeated = repeated || seen[i] == wildcard;
        if (repeated) continue;
        seen[seenCount++] = wildcard;
        auto found = self->streamMap.find(wildcard);
        if (found == self->streamMap.end()) continue;
        wildcardMatched = true;
        self->queueAsyncCallback(found->second, *packet);
    }
    // A cache entry is created only for a sample that some registration covered. It starts fresh,
    // with no callback, so it is never queued itself.
    if (exact == self->streamMap.end() && wildcardMatched && sample)
        self->streamMap.emplace(key, StreamEntry{key, 1, {}, nullptr, value});
    return true;
}

void Link::impl::eraseMatchingLocked(uint8_t module, uint8_t command, uint8_t option,
                                     uint8_t index) {
    // Matching with any subindex removes the registration (subindex 0xFF) together with every
    // cached value under it. A registration with 0xFF in command, option or index is erased only
    // by the same 0xFF.
    std::erase_if(streamMap, [&](const auto& item) {
        return sMatches(item.first, module, command, option, index, kAny);
    });
}

std::vector<uint64_t> Link::impl::filterActiveStreamKeys(uint8_t module, uint8_t command,
                                                         uint8_t option, uint8_t index,
                                                         uint8_t subindex, bool lock) {
    // lock is false when the caller already holds streamLock.
    std::unique_lock<std::mutex> hold(streamLock, std::defer_lock);
    if (lock) hold.lock();
    std::vector<uint64_t> keys;
    for (const auto& item : streamMap)
        if (sMatches(item.first, module, command, option, index, subindex))
            keys.push_back(item.first);
    return keys;
}

aErr Link::impl::readStreamValue(uint64_t key, uint32_t* value) {
    std::lock_guard<std::mutex> hold(streamLock);
    auto it = streamMap.find(key);
    if (it == streamMap.end()) return aErrNotFound;
    *value = it->second.lastValue;
    if (!it->second.fresh) return aErrStreamStale;
    it->second.fresh = 0;
    return aErrNone;
}

// ---- Link ----

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* reference) {
    // Odd addresses and 0xFF are refused, since stream packets carry the real module address.
    if ((module & 1) || module == kAny) return aErrParam;
    const uint64_t key = createStreamKey(module, command, option, index, kAny);
    if (!enable) {
        // The module stops first: what it streamed up to its answer is still
        // taken off the queue by the filter.
        const aErr err = sStreamControl(this, module, kStreamDisable, key);
        {
            std::lock_guard<std::mutex> hold(m_impl->streamLock);
            m_impl->eraseMatchingLocked(module, command, option, index);
        }
        m_impl->syncStreamFilter();
        return err;
    }
    {
        std::lock_guard<std::mutex> hold(m_impl->streamLock);
        // Re-registering the same key replaces only the callback and reference, and keeps any
        // cached value and freshness.
        auto [it, inserted] =
            m_impl->streamMap.try_emplace(key, impl::StreamEntry{key, 0, callback, reference, 0});
        if (!inserted) {
            it->second.callback = std::move(callback);
            it->second.reference = reference;
        }
    }
    // The filter and worker are on before the enable request goes out, so the first streamed
    // packets are already taken off the queue and cached.
    aErr err = m_impl->syncStreamFilter();
    if (err == aErrNone) err = sStreamControl(this, module, kStreamEnable, key);
    if (err != aErrNone) {
        {
            std::lock_guard<std::mutex> hold(m_impl->streamLock);
            // Erases by the same match the disable path uses, so cached values under this key go
            // as well.
            m_impl->eraseMatchingLocked(module, command, option, index);
        }
        m_impl->syncStreamFilter();
    }
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    return registerStreamCallback(module, command, option, index, enable, {}, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
    if (!state) return aErrParam;
    uei message{};
    message.module = module;
    message.command = kCmdStream;
    // Asked as a get of option kStreamEnable; the answer is matched with the bare option, as for
    // any get.
    message.option = static_cast<uint8_t>(kStreamEnable | ueiOPTION_GET);
    message.specifier = ueiSPECIFIER_REQUEST;
    message.type = ueiTYPE_VOID;
    aErr err = sendUEI(message);
    if (err != aErrNone) return err;
    err = receiveUEI(module, kCmdStream, kStreamEnable, 0, &message);
    if (err != aErrNone) return err;
    if (message.specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(message.byteVal);
    // Any answer that is not a single byte is reported as aErrSize.
    if (message.type != ueiTYPE_BYTE) return aErrSize;
    *state = message.byteVal;
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
    // Looks up the exact key, so a wildcard argument finds only a registration, never a cached
    // value.
    if (!value) return aErrParam;
    return m_impl->readStreamValue(createStreamKey(module, command, option, index, subindex),
                                   value);
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                           size_t* count) {
    if (!m_impl->isConnected()) return aErrConnection;
    // With capacity 0 no entry could be returned, so it is refused as a parameter error.
    if (!entries || !count || capacity == 0) return aErrParam;
    *count = 0;
    std::lock_guard<std::mutex> hold(m_impl->streamLock);
    for (const auto& item : m_impl->streamMap) {
        if (sHasWildcard(item.first) ||
            !sMatches(item.first, module, command, option, index, subindex))
            continue;
        // On aErrSize the array holds the first `capacity` matches in ascending key order
        // (std::map order), and *count equals capacity.
        if (*count == capacity) return aErrSize;
        entries[(*count)++] = {item.first, item.second.lastValue};
    }
    return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex) {
    return m_impl->filterActiveStreamKeys(module, command, option, index, subindex, true);
}

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    return impl::createStreamKey(module, command, option, index, subindex);
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    // Out-of-range elements give 0; otherwise the shift and the cast keep only the element's byte.
    if (element > STREAM_KEY_SUBINDEX) return 0;
    return static_cast<uint8_t>(key >> kKeyElements[element].shift);
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

Link::STREAM_PACKET Link::getStreamPacketType(const aPacket* packet) {
    if (!isStreamPacket(packet)) return STREAM_PACKET_UNKNOWN;
    zv::ByteReader r(packet->data, packet->length);
    // Data byte 3 is the type. After reading four bytes, skipping length - 5 leaves the reader on
    // the last byte, the sequence byte. For example, length 15 skips 10 and reads byte 14.
    r.skip(kSampleHeader - 1);
    const uint8_t type = r.u8();
    r.skip(packet->length - kSampleHeader - 1u);
    const uint8_t sequence = r.u8();
    if (!r.ok()) return STREAM_PACKET_UNKNOWN;
    // Packets of a multi-packet value carry a sequence number or more-bit.
    if (sequence != 0) return STREAM_PACKET_BYTES;
    // Values 0 and above 7 both give UNKNOWN; 4 with a zero sequence byte passes through as BYTES.
    if (type > STREAM_PACKET_SUBINDEX_U32) return STREAM_PACKET_UNKNOWN;
    return static_cast<STREAM_PACKET>(type);
}

bool Link::isSubindexType(STREAM_PACKET type) {
    return type >= STREAM_PACKET_SUBINDEX_U8 && type <= STREAM_PACKET_SUBINDEX_U32;
}

bool Link::isStreamSample(const aPacket* packet) {
    const STREAM_PACKET type = getStreamPacketType(packet);
    const uint8_t length = sCheckStreamSampleLength(type);
    // BYTES and UNKNOWN have no sample length, so they are never samples. Otherwise the length
    // must be exact and the sequence byte 0.
    return length != 0 && packet->length == length && packet->data[length - 1] == 0;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
    if (!isStreamPacket(packet)) return aErrPacket;
    const STREAM_PACKET type = getStreamPacketType(packet);
    // These checks come before the sample check, so multi-packet and unknown types get their own
    // codes rather than aErrPacket.
    if (type == STREAM_PACKET_BYTES) return aErrSize;
    if (type == STREAM_PACKET_UNKNOWN) return aErrUnknown;
    if (!isStreamSample(packet)) return aErrPacket;
    zv::ByteReader r(packet->data, packet->length);
    r.skip(kSampleHeader);
    const uint8_t sub = isSubindexType(type) ? r.u8() : 0;
    const uint32_t high = r.u32be();
    const uint32_t low = r.u32be();
    uint32_t v = 0;
    // Only widths 1, 2 and 4 get here, so the default case reads the four-byte value.
    switch (sValueWidth(type)) {
        case 1:
            v = r.u8();
            break;
        case 2:
            v = r.u16be();
            break;
        default:
            v = r.u32be();
            break;
    }
    if (!r.ok()) return aErrPacket;
    // The high word comes first. For example, high 1 and low 2 give 0x100000002; getTimestampParts
    // splits that back.
    if (timestamp) *timestamp = uint64_t{high} << 32 | low;
    if (value) *value = v;
    if (subindex) *subindex = sub;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    // Either output may be null and is then skipped.
    if (high) *high = static_cast<uint32_t>(timestamp >> 32);
    if (low) *low = static_cast<uint32_t>(timestamp);
}

}  // namespace Zentrovia
}  // namespace Veltrina
