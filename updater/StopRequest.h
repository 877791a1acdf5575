// A request to stop an operation at its next safe point (between two blocks
// of a transfer) instead of at once, usually from a signal handler. The
// engine marks the spans in which it honours such requests; outside them a
// request is refused and the caller ends the process as it would have.
#pragma once

namespace StopRequest {

// Async-signal-safe. True when a span is open and this is its first
// request: the operation will stop at its next safe point. False otherwise.
bool Request();

// True once a request was accepted in the current span.
bool Pending();

// Opens a span for its lifetime; spans do not nest.
class Span {
  public:
    Span();
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
};

}  // namespace StopRequest
