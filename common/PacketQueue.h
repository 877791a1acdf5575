// A packet queue with waiters: the hand-over point between a link's threads.
//
// Packets are held by value, oldest first. A waiting taker registers with
// its filter; a put offers the new packet to the registered takers in the
// order they began waiting and hands it straight to the first that accepts
// it, waking that one alone. Only a packet nobody waiting wants is queued.
// A taker looks at everything queued when it begins, so each waiting call
// sees each packet once, in arrival order, and nothing overtakes a packet
// queued earlier that it would accept.
//
// Filters run with the queue locked (on whichever thread puts), so they
// must not call back into the same queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "aError.h"
#include "aPacket.h"
#include "packetfifo.h"

namespace zv {

class PacketQueue {
  public:
    PacketQueue() = default;
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;
    ~PacketQueue();

    // How one waiting call ends early and how long it may spin first.
    struct Wait {
        uint32_t timeoutMs = 0;
        aPacketFifoAbort abort = nullptr;  // evaluated at the start and at every wake-up
        void* abortRef = nullptr;
        uint32_t spinUs = 0;  // busy-wait this long before sleeping (0: sleep at once)
    };

    // Empties the queue and accepts puts and waits again (after close).
    void open();
    // Empties the queue, refuses puts and ends every wait.
    void close();
    bool isOpen() const { return alive_.load(std::memory_order_acquire); }

    size_t size();
    bool empty() { return size() == 0; }

    // aErrParam for an invalid packet or a closed queue; aErrResource when
    // the queue cannot grow. A put that would hold more than
    // aPACKETFIFO_CAPACITY packets empties the queue instead.
    aErr put(const aPacket& packet);

    // The oldest packet the filter accepts (any packet for a null filter),
    // removed into *out; false when there is none.
    bool takeFirst(aPacketFilter filter, void* ref, aPacket* out);
    // Like takeFirst, waiting for such a packet as `wait` says.
    bool awaitFirst(aPacketFilter filter, void* ref, const Wait& wait, aPacket* out);
    // Waits until a packet is queued (taking none); false at the time-out,
    // on close or when the abort condition holds with the queue empty.
    bool awaitNotEmpty(const Wait& wait);

    // Removes every packet the filter accepts (each seen once, front to
    // back); returns how many went.
    size_t drain(aPacketFilter filter, void* ref);

    // Makes every waiter re-evaluate its abort condition.
    void wake();

  private:
    struct Taker;

    bool takeLocked(aPacketFilter filter, void* ref, aPacket* out);
    void link(Taker* taker);
    void unlink(Taker* taker);

    std::mutex lock_;
    std::deque<aPacket> queue_;
    Taker* first_ = nullptr;  // waiting takers, oldest first
    Taker* last_ = nullptr;
    std::condition_variable changed_;  // for awaitNotEmpty
    uint32_t watchers_ = 0;            // waiters on changed_
    std::atomic<bool> alive_{true};
};

}  // namespace zv
