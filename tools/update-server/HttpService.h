// Answers the requests of admitted connections on a fixed pool of workers,
// one request per turn, through cpp-httplib's parser, handlers and reply
// writer. A connection that stays open afterwards goes back to the gate, so
// a kept-alive client that sends nothing holds no worker.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Connection.h"
#include "ConnectionGate.h"

// The handlers and settings of the server; the library's own listening and
// connection handling are not used.
class Router : public httplib::Server {
  public:
    // The library sends replies made as they go only while it believes it
    // listens, so it is shown the gate's listener; only its stop(), never
    // called here, would close that.
    explicit Router(int listener) { svr_sock_ = listener; }
    using httplib::Server::process_request;
};

class HttpService {
  public:
    struct Limits {
        std::chrono::milliseconds writeTime;  // for the client to take some of the reply
        unsigned requestsPerConnection;
    };

    HttpService(Router& router, ConnectionGate& gate, size_t threads, Limits limits);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Queues a connection whose request head is in.
    void Serve(std::unique_ptr<Connection> connection);
    // Closes the queued connections, lets the workers finish the requests
    // they are on, and waits for them.
    void Stop();

    // The connection the calling worker is answering, for faults that cut it.
    static Connection* Current();

  private:
    void work();
    void answer(std::unique_ptr<Connection> connection);

    Router& router_;
    ConnectionGate& gate_;
    const Limits limits_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::unique_ptr<Connection>> queue_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};
