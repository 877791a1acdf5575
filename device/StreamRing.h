// A fixed ring for one producer thread and one consumer thread, without
// locks: the reader thread must never wait on the thread that runs callbacks.
// One slot stays empty to tell full from empty, so it holds capacity - 1.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

namespace Veltrina {

template <typename T, uint16_t Capacity>
class LocklessQueue_SPSC {
    static_assert(Capacity >= 2, "a ring needs a free slot besides the queued ones");

  public:
    // Producer only. False when full: the value is not queued.
    bool push(const T& value) {
        const uint16_t write = m_write.load(std::memory_order_relaxed);
        const uint16_t next = advance(write);
        if (next == m_read.load(std::memory_order_acquire)) return false;
        m_slots[next] = value;
        m_write.store(next, std::memory_order_release);
        return true;
    }

    // Consumer only. False when empty.
    bool pop(T& value) {
        const uint16_t read = m_read.load(std::memory_order_relaxed);
        if (read == m_write.load(std::memory_order_acquire)) return false;
        const uint16_t next = advance(read);
        value = std::move(m_slots[next]);
        m_slots[next] = T{};  // release what the slot held (e.g. a callable's state)
        m_read.store(next, std::memory_order_release);
        return true;
    }

    // Either side; exact only while the other side is idle.
    bool empty() const {
        return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire);
    }

    static constexpr uint16_t capacity() { return Capacity; }

  private:
    static uint16_t advance(uint16_t index) {
        return static_cast<uint16_t>(index + 1 == Capacity ? 0 : index + 1);
    }

    std::array<T, Capacity> m_slots{};
    std::atomic<uint16_t> m_write{0};
    std::atomic<uint16_t> m_read{0};
};

}  // namespace Veltrina
