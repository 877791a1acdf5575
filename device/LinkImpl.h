// The implementation record behind a Link, shared by the files that make up
// the Link's operations.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "StreamRing.h"
#include "aLogger.h"

namespace Veltrina {
namespace Zentrovia {

class Link::impl {
  public:
    // A cached stream value; value streams fill these, entity getters read
    // them before asking the device.
    struct StreamEntry {
        uint64_t key;
        uint8_t fresh;            // a value arrived since the cache was last read
        StreamCallback callback;  // may be empty
        void* reference;
        uint32_t lastValue;
    };

    // One callback invocation queued for the worker.
    struct asyncPacket {
        StreamCallback callback;
        void* reference = nullptr;
        aPacket packet{};
    };
    static constexpr uint16_t kAsyncQueueCapacity = 500;
    using AsyncQueue = LocklessQueue_SPSC<asyncPacket, kAsyncQueueCapacity>;

    // What one run of the callback worker uses; shared with its thread, so a
    // worker let go from one of its own callbacks never touches the link
    // record again.
    struct AsyncWorker {
        AsyncWorker();
        ~AsyncWorker();
        AsyncWorker(const AsyncWorker&) = delete;
        AsyncWorker& operator=(const AsyncWorker&) = delete;
        // One post per queued invocation (and one to stop): the count is what
        // the worker has to do, so no wake-up is lost and none blocks the
        // producer.
        void signal();
        // Waits for a post, at most timeoutMs; false on a time-out.
        bool wait(uint32_t timeoutMs);

        AsyncQueue queue;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> dropped{0};  // invocations a full queue refused
        sem_t wake;
    };

    explicit impl(Link* owner, const char* name);
    ~impl();

    bool holdsLink() const { return linkId != 0; }
    bool isConnected() const;
    // aErrConnection while not connected; aErrPacket for a module address
    // of 0 or odd.
    aErr checkExchange(uint8_t module) const;
    // Queues a packet of the given data bytes.
    aErr put(uint8_t module, const uint8_t* data, uint8_t length) const;
    // The first inbound packet the filter accepts within the wait, or null.
    aPacket* await(aPacketFilter filter, void* ref, uint32_t timeoutMs) const;

    aErr connectHelper();
    aErr linkCreateHelper();
    aErr waitForLink(int rounds) const;
    aErr discoveryAndConnectHelper(linkType type, uint32_t serial, uint8_t model);
    void replaceSpecifier(const linkSpec& spec);
    void releaseLink();
    void destroyLogger();

    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);

    // ---- value streams (LinkStreaming.cpp) ----
    // Installs the stream filter and starts the worker, or removes the
    // filter, clears the map and stops the worker. On needs an engine link.
    aErr installStreamFilter(bool on);
    // The filter on while any registration is held, else off.
    aErr syncStreamFilter();
    // Off, and no engine link needed; before the engine link goes.
    void stopStreaming();
    // On the reader thread: caches and queues stream packets, consumes them.
    static bool linkStreamFilter(const aPacket* packet, void* ref);
    // Caller holds streamLock. False when the queue was full (dropped).
    bool queueAsyncCallback(const StreamEntry& entry, const aPacket& packet);
    // Registrations and cache entries for (module, command, option, index),
    // any subindex; caller holds streamLock.
    void eraseMatchingLocked(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock);
    aErr readStreamValue(uint64_t key, uint32_t* value);
    // Starts the callback worker unless one runs; aErrResource when no
    // thread can be made.
    aErr startWorker();
    void stopWorker();
    // Invocations dropped so far by the running worker's full queue.
    uint64_t droppedCallbacks();

    Link* owner;
    int32_t linkId = 0;
    aLoggerRef packetLogger = nullptr;
    aEtherConfig config{};
    std::mutex streamLock;
    std::map<uint64_t, StreamEntry> streamMap;  // guarded by streamLock
    std::shared_ptr<AsyncWorker> asyncWorker;   // guarded by streamLock; none while stopped
    // Serialises filter installation and worker starts and stops.
    std::mutex streamFilterLock;
    std::thread asyncThread;  // guarded by streamFilterLock
    // This record's filter was installed on the engine link: only then does
    // it take the filter off, so a Link sharing the engine link without
    // streaming leaves another's filter alone. Guarded by streamFilterLock.
    bool streamFilterInstalled = false;
    std::string name;
    linkSpec* specifier = nullptr;
};

}  // namespace Zentrovia
}  // namespace Veltrina
