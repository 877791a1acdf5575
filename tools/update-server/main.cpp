// update-server: a reference update server for labs that keep a private
// firmware mirror, and for the tests and demo. Serves the update requests
// under any path ending in /cgi/u, over HTTP or HTTPS.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FirmwareFolder.h"
#include "Responder.h"

namespace {

const char kUsage[] =
    "usage: update-server --root DIR [options]\n"
    "\n"
    "Serves firmware packages to Updater (-B, -G, -L, -J, recovery) from DIR:\n"
    "  DIR/<SERIAL>/*.bird      packages of one device (serial as 8 hex digits);\n"
    "                           build and version come from each package\n"
    "  DIR/<SERIAL>/token.jwt   the device's token (optional)\n"
    "  DIR/recovery.txt         lines \"W0 W1 W2 W3 SERIAL BUILD\" mapping fingerprints\n"
    "\n"
    "options:\n"
    "  --root DIR            firmware folder (required)\n"
    "  --host ADDR           address to listen on [127.0.0.1]\n"
    "  --port N              port; 0 picks a free one [0]\n"
    "  --cert FILE --key FILE  serve HTTPS with this certificate and key\n"
    "  --fault OP=KIND       misbehave, for tests: OP is hi, qu, bird, builds, fix,\n"
    "                        ent_jwt or any; KIND is http500, refuse, empty-package,\n"
    "                        bad-base64, damaged-package, no-build-info (the package\n"
    "                        without its build information), stall, trickle (the reply\n"
    "                        one byte at a time) or huge (\"ok\" and filler, its\n"
    "                        length stated)\n"
    "  --stall-seconds N     how long a stalled reply waits [600]\n"
    "  --trickle-ms N        pause before each byte of a trickled reply [500]\n"
    "  --huge-bytes N        length of a huge reply [536870912]\n"
    "  --threads N           requests served at once; further connections wait [64]\n"
    "  --request-seconds N   time a client has to send a whole request, and to start\n"
    "                        the next one on a kept-alive connection [5]\n"
    "  --quiet               no line per request\n"
    "  -h, --help            this text\n"
    "\n"
    "Prints \"listening URL\" when ready, one line per request, and stops\n"
    "cleanly on SIGINT or SIGTERM.\n";

struct Options {
    std::string root, host = "127.0.0.1", cert, key;
    int port = 0;
    int stallSeconds = 600;
    int trickleMs = 500;
    long long hugeBytes = 512ll * 1024 * 1024;
    int threads = 64;
    int requestSeconds = 5;
    bool quiet = false;
    std::vector<std::pair<std::string, Fault>> faults;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        }
        if (a == "--quiet") {
            o.quiet = true;
            continue;
        }
        static const char* const withValue[] = {
            "--root",  "--host",          "--port",           "--cert",
            "--key",   "--stall-seconds", "--trickle-ms",     "--huge-bytes",
            "--fault", "--threads",       "--request-seconds"};
        bool known = false;
        for (const char* name : withValue) known = known || a == name;
        if (!known) {
            fprintf(stderr, "update-server: unknown option '%s'\n", a.c_str());
            return false;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "update-server: %s needs a value\n", a.c_str());
            return false;
        }
        std::string v = argv[++i];
        if (a == "--root")
            o.root = v;
        else if (a == "--host")
            o.host = v;
        else if (a == "--port")
            o.port = atoi(v.c_str());
        else if (a == "--cert")
            o.cert = v;
        else if (a == "--key")
            o.key = v;
        else if (a == "--stall-seconds")
            o.stallSeconds = atoi(v.c_str());
        else if (a == "--trickle-ms")
            o.trickleMs = atoi(v.c_str());
        else if (a == "--huge-bytes")
            o.hugeBytes = atoll(v.c_str());
        else if (a == "--threads")
            o.threads = atoi(v.c_str());
        else if (a == "--request-seconds")
            o.requestSeconds = atoi(v.c_str());
        else {
            std::string op;
            Fault f;
            if (!ParseFault(v, op, f)) {
                fprintf(stderr, "update-server: bad fault '%s'\n", v.c_str());
                return false;
            }
            o.faults.emplace_back(op, f);
        }
    }
    if (o.root.empty()) {
        fprintf(stderr, "update-server: --root DIR is required\n");
        return false;
    }
    if (o.cert.empty() != o.key.empty()) {
        fprintf(stderr, "update-server: --cert and --key go together\n");
        return false;
    }
    if (o.port < 0 || o.port > 65535 || o.stallSeconds < 0 || o.trickleMs < 0 || o.hugeBytes < 3) {
        fprintf(stderr, "update-server: port, stall, trickle or huge value out of range\n");
        return false;
    }
    if (o.threads < 1 || o.threads > 1024 || o.requestSeconds < 1 || o.requestSeconds > 3600) {
        fprintf(stderr,
                "update-server: --threads must be 1 to 1024, --request-seconds 1 to 3600\n");
        return false;
    }
    return true;
}

// Gives every connection a deadline for sending a whole request, and for
// starting the next one on a kept-alive connection. cpp-httplib's time-outs
// bound each read only, so a client trickling a byte now and then would hold
// a worker for ever; a late connection is shut down, which ends its reads.
class RequestDeadlines {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RequestDeadlines(std::chrono::seconds limit) : limit_(limit) {
        watcher_ = std::thread([this] { watch(); });
    }
    ~RequestDeadlines() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        watcher_.join();
    }

    // The calling worker serves the connection until Close; it now waits
    // for a request. `socket` is a duplicate of the connection's socket made
    // as it was accepted, so shutting it down never reaches a reused
    // descriptor number; Close closes it. The deadline runs from the accept:
    // a connection that waited in the queue past it and still has sent
    // nothing (a flood of idle connections) is dropped at once; one whose
    // request is there gets the full time.
    void Open(int socket, Clock::time_point accepted) {
        auto deadline = accepted + limit_;
        if (deadline <= Clock::now()) {
            pollfd p{socket, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) deadline = Clock::now() + limit_;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = ++next_;
        entries_[current_] = {socket, deadline, true};
        changed_.notify_all();
    }
    // The worker's request has arrived: no deadline while it is answered.
    void Serving() { set(false); }
    // The answer is written: the next request is due within the limit.
    void Waiting() { set(true); }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(current_);
        if (it == entries_.end()) return;
        if (it->second.socket >= 0) close(it->second.socket);
        entries_.erase(it);
    }

  private:
    struct Entry {
        int socket = -1;
        Clock::time_point deadline;
        bool waiting = false;
    };

    void set(bool waiting) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(current_);
        if (it == entries_.end()) return;
        it->second.waiting = waiting;
        it->second.deadline = Clock::now() + limit_;
        if (waiting) changed_.notify_all();
    }

    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            const auto now = Clock::now();
            auto next = now + std::chrono::seconds(1);
            for (auto& [id, e] : entries_) {
                if (!e.waiting) continue;
                if (e.deadline <= now) {
                    if (e.socket >= 0) shutdown(e.socket, SHUT_RDWR);
                    e.waiting = false;
                } else {
                    next = std::min(next, e.deadline);
                }
            }
            changed_.wait_until(lock, next);
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, Entry> entries_;
    uint64_t next_ = 0;
    bool stop_ = false;
    std::thread watcher_;
    static thread_local uint64_t current_;
};

thread_local uint64_t RequestDeadlines::current_ = 0;

// cpp-httplib has no hook between accepting a connection and serving it.
// The library calls accept from its listening thread, so this definition
// (which takes the place of the C library's) notes each accepted socket for
// the queue below, which that same thread then hands the connection to.
thread_local int tAcceptedSocket = -1;

}  // namespace

extern "C" int accept(int listener, sockaddr* address, socklen_t* length) {
    const int socket = static_cast<int>(syscall(SYS_accept4, listener, address, length, 0));
    tAcceptedSocket = socket;
    return socket;
}

namespace {

// A fixed pool of workers whose connections keep request deadlines.
class DeadlinePool : public httplib::TaskQueue {
  public:
    DeadlinePool(size_t threads, RequestDeadlines& deadlines)
        : pool_(threads), deadlines_(deadlines) {}
    void enqueue(std::function<void()> task) override {
        const auto accepted = RequestDeadlines::Clock::now();
        const int socket = tAcceptedSocket >= 0 ? dup(tAcceptedSocket) : -1;
        tAcceptedSocket = -1;
        pool_.enqueue([this, task = std::move(task), accepted, socket] {
            deadlines_.Open(socket, accepted);
            task();
            deadlines_.Close();
        });
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    httplib::ThreadPool pool_;
    RequestDeadlines& deadlines_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Signals are taken by one thread with sigwait, so stopping never runs
    // inside a signal handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    FirmwareFolder folder(options.root);
    Responder responder(folder);
    for (const auto& [op, fault] : options.faults) responder.SetFault(op, fault);

    RequestDeadlines deadlines{std::chrono::seconds(options.requestSeconds)};
    std::unique_ptr<httplib::Server> server;
    if (options.cert.empty())
        server = std::make_unique<httplib::Server>();
    else
        server = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
    if (!server->is_valid()) {
        fprintf(stderr, "update-server: cannot use certificate %s with key %s\n",
                options.cert.c_str(), options.key.c_str());
        return 1;
    }

    std::mutex stopLock;
    std::condition_variable stopped;
    std::atomic<bool> stopping{false};
    // Waits that end early when the server is told to stop; false then.
    auto pause = [&](std::chrono::milliseconds time) {
        std::unique_lock<std::mutex> lock(stopLock);
        return !stopped.wait_for(lock, time, [&] { return stopping.load(); });
    };

    // Bounded work per client: a fixed pool of workers, per-read time-outs,
    // a deadline per request (above), and no request bodies worth the name.
    const size_t threads = static_cast<size_t>(options.threads);
    server->new_task_queue = [threads, &deadlines] { return new DeadlinePool(threads, deadlines); };
    server->set_read_timeout(options.requestSeconds, 0);
    server->set_write_timeout(options.requestSeconds, 0);
    server->set_keep_alive_timeout(options.requestSeconds);
    server->set_keep_alive_max_count(100);
    server->set_payload_max_length(4096);
    // The library listens with a short backlog; a burst of clients would wait
    // for SYN retries. Listening again on the bound socket widens it.
    int listener = -1;
    server->set_socket_options([&listener](socket_t socket) {
        listener = socket;
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_pre_routing_handler(
        [&deadlines](const httplib::Request& req, httplib::Response& res) {
            deadlines.Serving();
            // The library reads a length it cannot parse as none; refuse it.
            if (req.has_header("Content-Length")) {
                const std::string length = req.get_header_value("Content-Length");
                if (length.empty() || length.size() > 18 ||
                    length.find_first_not_of("0123456789") != std::string::npos) {
                    res.status = 400;
                    res.set_content("error: malformed Content-Length\n", "text/plain");
                    return httplib::Server::HandlerResponse::Handled;
                }
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

    server->Get(R"(.*/cgi/u)", [&](const httplib::Request& req, httplib::Response& res) {
        std::map<std::string, std::string> query(req.params.begin(), req.params.end());
        std::string op = query.count("op") ? query["op"] : "";
        Fault fault = responder.FaultFor(op);
        if (fault == Fault::Stall) pause(std::chrono::seconds(options.stallSeconds));
        if (fault == Fault::Huge) {
            // Made as it is sent, so the server itself stays small. The
            // providers outlive this handler: they capture only what main owns.
            res.set_content_provider(
                static_cast<size_t>(options.hugeBytes), "text/plain",
                [&stopping](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (stopping) return false;
                    static const std::string filler(64 * 1024, 'A');
                    if (offset == 0) return sink.write("ok\n", 3);
                    return sink.write(filler.data(), std::min(length, filler.size()));
                });
            return;
        }
        Reply reply = responder.Answer(query);
        res.status = reply.status;
        if (fault == Fault::Trickle) {
            auto body = std::make_shared<std::string>(reply.body);
            auto trickle = [&pause, &options, body](size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                return pause(std::chrono::milliseconds(options.trickleMs)) &&
                       sink.write(body->data() + offset, 1);
            };
            res.set_chunked_content_provider("text/plain", trickle);
            return;
        }
        res.set_content(reply.body, "text/plain");
    });
    server->set_logger([&deadlines, quiet = options.quiet](const httplib::Request& req,
                                                           const httplib::Response& res) {
        deadlines.Waiting();
        if (quiet) return;
        std::string query;
        for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
        printf("%s %s%s -> %d\n", req.method.c_str(), req.path.c_str(), query.c_str(), res.status);
    });

    int port = options.port;
    if (port == 0)
        port = server->bind_to_any_port(options.host);
    else if (!server->bind_to_port(options.host, port))
        port = -1;
    if (port <= 0) {
        fprintf(stderr, "update-server: cannot listen on %s:%d\n", options.host.c_str(),
                options.port);
        return 1;
    }
    if (listener >= 0) listen(listener, 1024);

    std::thread signalWaiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        {
            std::lock_guard<std::mutex> lock(stopLock);
            stopping = true;
        }
        stopped.notify_all();
        server->stop();
    });

    std::vector<std::string> problems;
    folder.Recovery(&problems);
    for (const auto& p : problems) fprintf(stderr, "update-server: %s\n", p.c_str());
    printf("listening %s://%s:%d/cgi/u\n", options.cert.empty() ? "http" : "https",
           options.host.c_str(), port);

    bool ok = server->listen_after_bind();
    if (!stopping) {
        // listen failed on its own; wake the signal thread so it can end.
        pthread_kill(signalWaiter.native_handle(), SIGTERM);
    }
    signalWaiter.join();
    printf("stopped\n");
    return ok || stopping ? 0 : 1;
}
