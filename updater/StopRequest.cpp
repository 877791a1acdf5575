#include "StopRequest.h"

#include <atomic>

namespace StopRequest {
namespace {

// Lock-free atomics are safe to touch from a signal handler.
std::atomic<bool> sOpen{false};
std::atomic<bool> sPending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

bool Request() {
    if (!sOpen.load()) return false;
    bool expected = false;
    return sPending.compare_exchange_strong(expected, true);
}

bool Pending() {
    return sPending.load();
}

Span::Span() {
    sPending.store(false);
    sOpen.store(true);
}

Span::~Span() {
    sOpen.store(false);
    sPending.store(false);
}

}  // namespace StopRequest
