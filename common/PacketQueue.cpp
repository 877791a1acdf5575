#include "PacketQueue.h"

#include <chrono>

namespace zv {

namespace {

using Clock = std::chrono::steady_clock;

bool sAccepts(aPacketFilter filter, void* ref, const aPacket& packet) {
    return !filter || filter(&packet, ref);
}

bool sAborted(const PacketQueue::Wait& wait) {
    return wait.abort && wait.abort(wait.abortRef);
}

// Lets the other hardware thread of a core run while this one spins.
inline void sRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

// A waiting taker, living on its caller's stack while it is linked. Only
// the queue's lock holder touches the links, `out` and the condition; the
// flags are atomic so that a spinning taker can read them unlocked.
struct PacketQueue::Taker {
    aPacketFilter filter;
    void* ref;
    aPacket* out;
    std::condition_variable wake;
    std::atomic<bool> handed{false};
    std::atomic<bool> closed{false};
    Taker* previous = nullptr;
    Taker* next = nullptr;
};

PacketQueue::~PacketQueue() {
    close();
}

void PacketQueue::link(Taker* taker) {
    taker->previous = last_;
    taker->next = nullptr;
    if (last_) {
        last_->next = taker;
    } else {
        first_ = taker;
    }
    last_ = taker;
}

void PacketQueue::unlink(Taker* taker) {
    if (taker->previous) {
        taker->previous->next = taker->next;
    } else {
        first_ = taker->next;
    }
    if (taker->next) {
        taker->next->previous = taker->previous;
    } else {
        last_ = taker->previous;
    }
    taker->previous = taker->next = nullptr;
}

void PacketQueue::open() {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.clear();
    alive_ = true;
}

void PacketQueue::close() {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.clear();
    alive_ = false;
    // Every taker leaves the list now, so one that wakes late cannot mistake
    // a reopened queue for the one it waited on.
    while (Taker* taker = first_) {
        unlink(taker);
        taker->closed.store(true, std::memory_order_release);
        taker->wake.notify_one();
    }
    changed_.notify_all();
}

size_t PacketQueue::size() {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.size();
}

aErr PacketQueue::put(const aPacket& packet) {
    if (packet.marker != aPACKET_MARKER) return aErrParam;
    std::lock_guard<std::mutex> hold(lock_);
    if (!alive_) return aErrParam;
    for (Taker* taker = first_; taker; taker = taker->next) {
        if (!sAccepts(taker->filter, taker->ref, packet)) continue;
        *taker->out = packet;
        unlink(taker);
        taker->handed.store(true, std::memory_order_release);
        // Under the lock: once it is released the taker may return and its
        // condition be gone.
        taker->wake.notify_one();
        return aErrNone;
    }
    try {
        queue_.push_back(packet);
    } catch (...) {
        return aErrResource;
    }
    if (queue_.size() > aPACKETFIFO_CAPACITY) {
        // Nobody is draining this queue: start over rather than grow.
        queue_.clear();
        return aErrNone;
    }
    if (watchers_) changed_.notify_all();
    return aErrNone;
}

bool PacketQueue::takeLocked(aPacketFilter filter, void* ref, aPacket* out) {
    for (auto entry = queue_.begin(); entry != queue_.end(); ++entry) {
        if (!sAccepts(filter, ref, *entry)) continue;
        *out = *entry;
        queue_.erase(entry);
        return true;
    }
    return false;
}

bool PacketQueue::takeFirst(aPacketFilter filter, void* ref, aPacket* out) {
    std::lock_guard<std::mutex> hold(lock_);
    return takeLocked(filter, ref, out);
}

bool PacketQueue::awaitFirst(aPacketFilter filter, void* ref, const Wait& wait, aPacket* out) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait.timeoutMs);
    std::unique_lock<std::mutex> hold(lock_);
    // Everything queued now is offered first; afterwards each put offers its
    // packet once, so no packet is seen twice by this call.
    if (takeLocked(filter, ref, out)) return true;
    if (!alive_ || wait.timeoutMs == 0 || sAborted(wait)) return false;

    Taker taker{filter, ref, out};
    link(&taker);
    if (wait.spinUs) {
        hold.unlock();
        const auto spinEnd = Clock::now() + std::chrono::microseconds(wait.spinUs);
        for (unsigned round = 0; !taker.handed.load(std::memory_order_acquire); ++round) {
            sRelax();
            if ((round & 15) == 15 && Clock::now() >= spinEnd) break;
        }
        hold.lock();
    }
    while (!taker.handed && !taker.closed && !sAborted(wait)) {
        if (taker.wake.wait_until(hold, deadline) == std::cv_status::timeout) break;
    }
    if (!taker.handed && !taker.closed) unlink(&taker);
    return taker.handed;
}

bool PacketQueue::awaitNotEmpty(const Wait& wait) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait.timeoutMs);
    std::unique_lock<std::mutex> hold(lock_);
    ++watchers_;
    changed_.wait_until(hold, deadline,
                        [&] { return !queue_.empty() || !alive_ || sAborted(wait); });
    --watchers_;
    return !queue_.empty();
}

size_t PacketQueue::drain(aPacketFilter filter, void* ref) {
    if (!filter) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    const size_t before = queue_.size();
    // Kept packets slide forward in order; the accepted ones end up at the
    // back and go in one erase.
    auto kept = queue_.begin();
    for (auto entry = queue_.begin(); entry != queue_.end(); ++entry) {
        if (filter(&*entry, ref)) continue;
        if (kept != entry) *kept = *entry;
        ++kept;
    }
    queue_.erase(kept, queue_.end());
    return before - queue_.size();
}

void PacketQueue::wake() {
    std::lock_guard<std::mutex> hold(lock_);
    for (Taker* taker = first_; taker; taker = taker->next) taker->wake.notify_one();
    changed_.notify_all();
}

}  // namespace zv
