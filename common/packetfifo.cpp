/*
 * Keeps packet queues in a process-wide registry keyed by number, so C callers hold only an id.
 * Each call looks the id up under the registry lock and gets a shared reference that keeps the
 * queue alive after the lock is dropped, even if another thread destroys the id meanwhile. The
 * taking calls first make the caller's packet record and then let the queue fill it, waiting up to
 * a timeout where asked, with an abort callback in the Unless forms. An unknown id yields null, 0,
 * aErrParam or aErrNotFound, depending on the call.
 */
#include "packetfifo.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "PacketQueue.h"

namespace {

using FifoRef = std::shared_ptr<zv::PacketQueue>;

struct Registry {
    std::map<aPacketFifoId, FifoRef> fifos;
    std::mutex lock;
    // Ids come only from this counter; 0 is never handed out, so 0 can mean no queue.
    std::atomic<aPacketFifoId> sequentialId{0};
};

// Never destroyed: link threads may still use FIFOs while the process exits.
Registry& sRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// Holds a reference for the caller's whole operation, so a concurrent
// destroy cannot free the FIFO under it.
FifoRef sGetFifo(aPacketFifoId id) {
    Registry& registry = sRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    auto found = registry.fifos.find(id);
    return found == registry.fifos.end() ? nullptr : found->second;
}

FifoRef sExtractFifo(aPacketFifoId id) {
    Registry& registry = sRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    auto found = registry.fifos.find(id);
    if (found == registry.fifos.end()) return nullptr;
    // Removed from the map under the lock, so new lookups fail at once, while callers that already
    // hold a reference keep the queue until they drop it.
    FifoRef fifo = std::move(found->second);
    registry.fifos.erase(found);
    return fifo;
}

// Every taking form: the caller's record is made before anything is taken,
// so a packet is never lost to a failed allocation (it stays queued).
template <typename Take>
aPacket* sTakeInto(aPacketFifoId id, Take take) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return nullptr;
    aPacket* packet = aPacket_Create();
    if (!packet) return nullptr;
    // When the queue yields nothing, the empty record made for it is destroyed rather than handed
    // out.
    if (!take(*fifo, packet)) aPacket_Destroy(&packet);
    return packet;
}

aPacket* sAwait(aPacketFifoId id, aPacketFilter filter, void* ref, uint32_t timeoutMs,
                aPacketFifoAbort abort, void* abortRef) {
    // The filter and its ref go to the queue call beside this Wait; the unfiltered Await forms
    // pass a null filter.
    zv::PacketQueue::Wait wait;
    wait.timeoutMs = timeoutMs;
    wait.abort = abort;
    wait.abortRef = abortRef;
    return sTakeInto(id, [&](zv::PacketQueue& fifo, aPacket* out) {
        return fifo.awaitFirst(filter, ref, wait, out);
    });
}

}  // namespace

aPacketFifoId aPacketFifo_Create(void) {
    Registry& registry = sRegistry();
    aPacketFifoId id = 0;
    while (id == 0) id = registry.sequentialId.fetch_add(1);
    // A failure to allocate or insert throws, and the throw is turned into the id 0.
    try {
        FifoRef fifo = std::make_shared<zv::PacketQueue>();
        std::lock_guard<std::mutex> hold(registry.lock);
        registry.fifos.emplace(id, std::move(fifo));
    } catch (...) {
        return 0;
    }
    return id;
}

aErr aPacketFifo_Destroy(aPacketFifoId* id) {
    if (!id) return aErrParam;
    try {
        FifoRef fifo = sExtractFifo(*id);
        if (!fifo) return aErrNotFound;
        // Closing happens after the queue has left the registry and outside its lock.
        fifo->close();
    } catch (...) {
        return aErrUnknown;
    }
    *id = 0;
    return aErrNone;
}

size_t aPacketFifo_GetLength(aPacketFifoId id) {
    FifoRef fifo = sGetFifo(id);
    return fifo ? fifo->size() : 0;
}

aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet) {
    // The marker check rejects a record not marked as a packet before any lookup is made.
    if (!packet || packet->marker != aPACKET_MARKER) return aErrParam;
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return aErrParam;
    return fifo->put(*packet);
}

aPacket* aPacketFifo_Get(aPacketFifoId id) {
    return sTakeInto(id, [](zv::PacketQueue& fifo, aPacket* out) {
        return fifo.takeFirst(nullptr, nullptr, out);
    });
}

aPacket* aPacketFifo_Await(aPacketFifoId id, uint32_t timeoutMs) {
    return sAwait(id, nullptr, nullptr, timeoutMs, nullptr, nullptr);
}

aPacket* aPacketFifo_AwaitUnless(aPacketFifoId id, uint32_t timeoutMs, aPacketFifoAbort abort,
                                 void* abortRef) {
    return sAwait(id, nullptr, nullptr, timeoutMs, abort, abortRef);
}

aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFilter filter, void* ref) {
    // The filtered forms refuse a null filter outright instead of taking whatever packet comes
    // first.
    if (!filter) return nullptr;
    return sTakeInto(
        id, [&](zv::PacketQueue& fifo, aPacket* out) { return fifo.takeFirst(filter, ref, out); });
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFilter filter, void* ref,
                                uint32_t timeoutMs) {
    if (!filter) return nullptr;
    return sAwait(id, filter, ref, timeoutMs, nullptr, nullptr);
}

aPacket* aPacketFifo_AwaitFirstUnless(aPacketFifoId id, aPacketFilter filter, void* ref,
                                      uint32_t timeoutMs, aPacketFifoAbort abort, void* abortRef) {
    if (!filter) return nullptr;
    return sAwait(id, filter, ref, timeoutMs, abort, abortRef);
}

// An unknown id gives aErrParam here, and the drain below returns 0 for one.
aErr aPacketFifo_Wake(aPacketFifoId id) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return aErrParam;
    fifo->wake();
    return aErrNone;
}

size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFilter filter, void* ref) {
    FifoRef fifo = sGetFifo(id);
    return fifo ? fifo->drain(filter, ref) : 0;
}
