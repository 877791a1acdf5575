#include "ConnectionGate.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// How long accepting waits when the process is out of descriptors or memory
// and no waiting connection can make room.
constexpr auto kOutOfResourcesPause = std::chrono::milliseconds(100);
// Connections accepted in one go, so that those already waiting get their
// turn during a flood.
constexpr int kAcceptBatch = 64;

}  // namespace

int ConnectionGate::Listen(const std::string& host, int port, int& boundPort, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int e = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
        error = gai_strerror(e);
        return -1;
    }
    int listener = -1;
    for (addrinfo* a = found; a && listener < 0; a = a->ai_next) {
        listener =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (listener < 0) {
            error = strerror(errno);
            continue;
        }
        int yes = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // A wide queue: a burst of clients waits there, not for SYN retries.
        if (bind(listener, a->ai_addr, a->ai_addrlen) != 0 || listen(listener, 1024) != 0) {
            error = strerror(errno);
            close(listener);
            listener = -1;
        }
    }
    freeaddrinfo(found);
    if (listener < 0) return -1;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    boundPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return listener;
}

ConnectionGate::ConnectionGate(int listener, SSL_CTX* tls, Limits limits)
    : listener_(listener), tls_(tls), limits_(limits) {}

ConnectionGate::~ConnectionGate() {
    Stop();
    for (int fd : {wake_[0], wake_[1], listener_})
        if (fd >= 0) close(fd);
}

bool ConnectionGate::Start(Ready ready) {
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    ready_ = std::move(ready);
    thread_ = std::thread([this] { run(); });
    return true;
}

void ConnectionGate::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

void ConnectionGate::Return(std::unique_ptr<Connection> connection) {
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stop_) {
            returned_.push_back(std::move(connection));
            taken = true;
        }
    }
    if (!taken) {
        connection.reset();
        Closed();
        return;
    }
    wake();
}

void ConnectionGate::Closed() {
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --open_;
        resume = paused_;
        paused_ = false;
    }
    if (resume) wake();
}

void ConnectionGate::wake() {
    // A write that fails on a full pipe loses nothing: a wake-up is there.
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(wake_[1], &byte, 1);
}

void ConnectionGate::run() {
    std::vector<pollfd> fds;
    std::vector<Waiting::iterator> polled;
    for (;;) {
        std::vector<std::unique_ptr<Connection>> returned;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
            returned.swap(returned_);
        }
        for (auto& connection : returned) admit(std::move(connection));
        // Every deadline is the same time after a connection came in, so
        // the oldest is always the first due.
        const auto now = Clock::now();
        while (!waiting_.empty() && waiting_.front()->deadline <= now) drop(waiting_.begin());
        auto until = now + std::chrono::minutes(1);
        if (!waiting_.empty()) until = std::min(until, waiting_.front()->deadline);
        bool accepting = true;
        {
            // Accepting resumes when a waiting connection can make room, or
            // when the pause for lack of resources is over.
            std::lock_guard<std::mutex> lock(mutex_);
            if (paused_ && (!waiting_.empty() || now >= pausedUntil_)) paused_ = false;
            accepting = !paused_;
            if (paused_) until = std::min(until, pausedUntil_);
        }

        fds.clear();
        polled.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        if (accepting) fds.push_back({listener_, POLLIN, 0});
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            fds.push_back({(*it)->Socket(), (*it)->Events(), 0});
            polled.push_back(it);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (poll(fds.data(), fds.size(),
                 static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX))) < 0)
            continue;

        if (fds[0].revents) {
            char drain[256];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        // Waiting connections first: accepting may close the oldest of them.
        size_t at = accepting ? 2 : 1;
        for (Waiting::iterator it : polled) {
            if (!fds[at++].revents) continue;
            switch ((*it)->Fill()) {
                case Connection::State::Ready: {
                    std::unique_ptr<Connection> ready = std::move(*it);
                    waiting_.erase(it);
                    ready_(std::move(ready));
                    break;
                }
                case Connection::State::Gone:
                    drop(it);
                    break;
                case Connection::State::Waiting:
                    break;
            }
        }
        if (accepting && fds[1].revents) acceptSome(Clock::now());
    }
    waiting_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    returned_.clear();
}

void ConnectionGate::admit(std::unique_ptr<Connection> connection) {
    connection->deadline = Clock::now() + limits_.headTime;
    switch (connection->Fill()) {
        case Connection::State::Ready:
            ready_(std::move(connection));
            break;
        case Connection::State::Gone:
            connection.reset();
            Closed();
            break;
        case Connection::State::Waiting:
            waiting_.push_back(std::move(connection));
            break;
    }
}

void ConnectionGate::acceptSome(Clock::time_point now) {
    for (int i = 0; i < kAcceptBatch; ++i) {
        // Past the bound the oldest waiting connection makes room: a flood
        // of idle or trickling clients then turns itself over, while a
        // client that sends its request as it connects is served. Refusing
        // new clients instead would let a flood lock everyone out until its
        // deadlines. When every connection is with the workers, new clients
        // wait in the listen queue until one closes.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (open_ >= limits_.connections && waiting_.empty()) {
                paused_ = true;
                pausedUntil_ = Clock::time_point::max();
                return;
            }
        }
        const int socket = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (!waiting_.empty()) {
                    drop(waiting_.begin());
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                paused_ = true;
                pausedUntil_ = now + kOutOfResourcesPause;
                return;
            }
            continue;  // that connection failed; others may be there
        }
        bool over = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            over = ++open_ > limits_.connections;
        }
        if (over) drop(waiting_.begin());
        admit(std::make_unique<Connection>(socket, tls_));
    }
}

void ConnectionGate::drop(Waiting::iterator at) {
    waiting_.erase(at);
    Closed();
}
