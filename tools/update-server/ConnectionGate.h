// Admits connections to the workers. One thread accepts them and holds each,
// without a worker, until its whole request head has arrived; only then is
// it handed on. A connection whose head is not in by its deadline is closed,
// and so is the oldest waiting one when a new client would pass the bound:
// idle connections and clients trickling their requests cost a descriptor
// and a little memory here, never a worker. Kept-alive connections come back
// here between requests.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"

class ConnectionGate {
  public:
    using Clock = Connection::Clock;
    using Ready = std::function<void(std::unique_ptr<Connection>)>;
    struct Limits {
        std::chrono::milliseconds headTime;  // to send a whole request head
        size_t connections;                  // open at once, at most
    };

    // A listening socket on host:port (0: a free port, told in `boundPort`);
    // -1 with `error` set when there is none.
    static int Listen(const std::string& host, int port, int& boundPort, std::string& error);

    // Takes `listener`; TLS on every connection when `tls` is set.
    ConnectionGate(int listener, SSL_CTX* tls, Limits limits);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Starts admitting; `ready` gets each connection whose head is in, on
    // the gate's thread, and must not wait. False when it cannot start.
    bool Start(Ready ready);
    // Stops admitting and closes every connection still waiting.
    void Stop();

    // For the workers: a connection whose answer is sent and whose client
    // may send another request; and a connection they closed.
    void Return(std::unique_ptr<Connection> connection);
    void Closed();

  private:
    using Waiting = std::list<std::unique_ptr<Connection>>;

    void run();
    void admit(std::unique_ptr<Connection> connection);
    void acceptSome(Clock::time_point now);
    void drop(Waiting::iterator at);
    void wake();

    const int listener_;
    SSL_CTX* const tls_;
    const Limits limits_;
    Ready ready_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    Waiting waiting_;  // the gate thread's own, oldest first

    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> returned_;
    size_t open_ = 0;  // connections accepted and not yet closed
    // Not accepting until a connection closes, or until the time given.
    bool paused_ = false;
    Clock::time_point pausedUntil_;
    bool stop_ = false;
};
