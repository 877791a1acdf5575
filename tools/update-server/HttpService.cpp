/*
 * Workers take admitted connections from a shared queue and let the library parse and answer one
 * request through a stream over the connection. Afterwards each connection either goes back to the
 * gate, compacted, for its next request, or is closed and the gate is told through Closed. Serve
 * and Stop do the same for connections they cannot queue, so the gate's count of open connections
 * stays right. A thread-local pointer names the connection being answered while the library runs.
 */
#include "HttpService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Set only while the library processes a request on this worker; null otherwise.
thread_local Connection* tCurrent = nullptr;

// On a failed lookup, ip and port are left as they were; an address of another family sets ip
// empty and leaves port alone.
void addressOf(int socket, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? getpeername(socket, any, &length) : getsockname(socket, any, &length)) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// A connection as the library reads and writes it. Reads end at the
// request's deadline; a write waits at most the write time for room.
class ConnectionStream : public httplib::Stream {
  public:
    ConnectionStream(Connection& connection, std::chrono::milliseconds writeTime)
        : connection_(connection), writeTime_(writeTime) {}

    using httplib::Stream::write;
    // Reads wait until the deadline the gate set when it admitted the connection, so the head and
    // the body share one limit.
    bool is_readable() const override { return connection_.WaitReadable(connection_.deadline); }
    bool is_writable() const override { return connection_.WaitWritable(writeTime_); }
    ssize_t read(char* out, size_t size) override {
        return connection_.Read(out, size, connection_.deadline);
    }
    ssize_t write(const char* data, size_t size) override {
        // Write sends everything or fails, so success reports the whole size and any failure
        // reports -1.
        return connection_.Write(data, size, writeTime_) ? static_cast<ssize_t>(size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        addressOf(connection_.Socket(), true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        addressOf(connection_.Socket(), false, ip, port);
    }
    socket_t socket() const override { return connection_.Socket(); }

  private:
    Connection& connection_;
    const std::chrono::milliseconds writeTime_;
};

}  // namespace

HttpService::HttpService(Router& router, ConnectionGate& gate, size_t threads, Limits limits)
    : router_(router), gate_(gate), limits_(limits) {
    // With zero threads, queued connections wait until Stop closes them.
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

HttpService::~HttpService() {
    Stop();
}

Connection* HttpService::Current() {
    return tCurrent;
}

void HttpService::Serve(std::unique_ptr<Connection> connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the lock, so a connection is either queued before Stop takes the queue or
        // closed here.
        if (!stop_) {
            queue_.push_back(std::move(connection));
            queued_.notify_one();
            return;
        }
    }
    connection.reset();
    gate_.Closed();
}

void HttpService::Stop() {
    std::deque<std::unique_ptr<Connection>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        left.swap(queue_);
    }
    queued_.notify_all();
    for (auto& connection : left) {
        connection.reset();
        gate_.Closed();
    }
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
}

void HttpService::work() {
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queued_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Stop empties the queue under the lock before waking the workers, and Serve queues
            // nothing after that, so an empty queue here means stopping.
            if (queue_.empty()) return;
            connection = std::move(queue_.front());
            queue_.pop_front();
        }
        answer(std::move(connection));
    }
}

void HttpService::answer(std::unique_ptr<Connection> connection) {
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = stop_;
    }
    // The reply says whether the connection stays open; a head that was too
    // long leaves the rest of itself unread, so it closes.
    const bool last = stopping || ++connection->requests >= limits_.requestsPerConnection ||
                      connection->HeadTooLong();
    ConnectionStream stream(*connection, limits_.writeTime);
    bool closed = false;
    tCurrent = connection.get();
    const bool ok = router_.process_request(stream, last, closed, nullptr);
    tCurrent = nullptr;
    // Compact drops the parsed request before the gate's Fill looks for the next head; bytes of a
    // pipelined request stay buffered.
    if (ok && !closed && !last && !connection->IsCut()) {
        connection->Compact();
        gate_.Return(std::move(connection));
        return;
    }
    connection.reset();
    gate_.Closed();
}
