// update-server: a reference update server for labs that keep a private
// firmware mirror, and for the tests and demo. Serves the update requests
// under any path ending in /cgi/u, over HTTP or HTTPS.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ConnectionGate.h"
#include "FirmwareFolder.h"
#include "HttpService.h"
#include "Responder.h"

namespace {

// Printed to stdout for -h or --help, and to stderr after any option error, before the exit with
// status 2.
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
    "                        ent_jwt or any; KIND is one of\n"
    "                          http500, refuse, empty-package, bad-base64,\n"
    "                          damaged-package, no-build-info (the package without\n"
    "                          its build information),\n"
    "                          stall (no reply for --stall-seconds), trickle (the\n"
    "                          reply one byte at a time), huge (\"ok\" and filler,\n"
    "                          its length stated),\n"
    "                          stall-mid, cut or die: the reply's first\n"
    "                          --fault-offset body bytes are sent, then nothing\n"
    "                          more for --stall-seconds (stall-mid), or the\n"
    "                          connection is closed short of its stated length\n"
    "                          (cut), or the whole server exits with status 3 (die)\n"
    "  --fault-offset N      body bytes sent before stall-mid, cut or die strike\n"
    "                        [half the body]\n"
    "  --stall-seconds N     how long a stalled reply waits [600]\n"
    "  --trickle-ms N        pause before each byte of a trickled reply [500]\n"
    "  --huge-bytes N        length of a huge reply [536870912]\n"
    "  --threads N           requests answered at once [64]; a connection takes\n"
    "                        one of them only once its request head is in\n"
    "  --request-seconds N   time a client has to send a whole request, and to start\n"
    "                        the next one on a kept-alive connection [5]\n"
    "  --connections N       connections open at once [1000]; past it, the one\n"
    "                        waiting longest for its request is closed\n"
    "  --quiet               no line per request\n"
    "  -h, --help            this text\n"
    "\n"
    "Prints \"listening URL\" when ready, one line per request, and stops\n"
    "cleanly on SIGINT or SIGTERM.\n";

// Defaults stand for any option not given; parse overwrites a field each time its option appears,
// so the last value given wins, while faults keep every --fault in command-line order.
struct Options {
    std::string root, host = "127.0.0.1", cert, key;
    long long port = 0;
    long long stallSeconds = 600;
    long long trickleMs = 500;
    long long hugeBytes = 512ll * 1024 * 1024;
    long long faultOffset = -1;  // half the body
    long long threads = 64;
    long long requestSeconds = 5;
    long long connections = 1000;
    bool quiet = false;
    std::vector<std::pair<std::string, Fault>> faults;
};

// Only plain decimal digits, 1 to 18 of them, are accepted. Eighteen digits always fit a long
// long, so stoll cannot overflow. A sign is refused, so no option can be set negative; faultOffset
// stays -1 only by being left out.
bool number(const std::string& text, long long& value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    value = std::stoll(text);
    return true;
}

// Walks argv once. Every option except -h, --help and --quiet takes the next argument as its
// value, found through the texts and numbers tables or handled as --fault. On any error it prints
// one message and returns false, and main then prints the usage and exits with 2.
bool parse(int argc, char** argv, Options& o) {
    const std::map<std::string, std::string*> texts = {
        {"--root", &o.root}, {"--host", &o.host}, {"--cert", &o.cert}, {"--key", &o.key}};
    const std::map<std::string, long long*> numbers = {{"--port", &o.port},
                                                       {"--stall-seconds", &o.stallSeconds},
                                                       {"--trickle-ms", &o.trickleMs},
                                                       {"--huge-bytes", &o.hugeBytes},
                                                       {"--fault-offset", &o.faultOffset},
                                                       {"--threads", &o.threads},
                                                       {"--request-seconds", &o.requestSeconds},
                                                       {"--connections", &o.connections}};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Help exits at once; arguments after it are never checked, and only those before it have
        // been.
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        }
        if (a == "--quiet") {
            o.quiet = true;
            continue;
        }
        // The name is checked before the value, so a misspelt last option is reported as unknown
        // rather than as lacking a value.
        if (a != "--fault" && !texts.count(a) && !numbers.count(a)) {
            fprintf(stderr, "update-server: unknown option '%s'\n", a.c_str());
            return false;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "update-server: %s needs a value\n", a.c_str());
            return false;
        }
        // The next argument is taken whatever it looks like: "--root --quiet" sets the root to
        // "--quiet".
        std::string v = argv[++i];
        if (texts.count(a)) {
            *texts.at(a) = v;
        } else if (numbers.count(a)) {
            if (!number(v, *numbers.at(a))) {
                fprintf(stderr, "update-server: %s needs a number, not '%s'\n", a.c_str(),
                        v.c_str());
                return false;
            }
        } else {
            std::string op;
            Fault f;
            if (!ParseFault(v, op, f)) {
                fprintf(stderr, "update-server: bad fault '%s'\n", v.c_str());
                return false;
            }
            o.faults.emplace_back(op, f);
        }
    }
    // These checks come after the loop, so the order of options on the command line does not
    // matter.
    if (o.root.empty()) {
        fprintf(stderr, "update-server: --root DIR is required\n");
        return false;
    }
    // HTTPS needs both files, and plain HTTP needs neither; one without the other is refused.
    if (o.cert.empty() != o.key.empty()) {
        fprintf(stderr, "update-server: --cert and --key go together\n");
        return false;
    }
    // Only upper bounds are needed here, since number() admits no negatives. A port of 0 stays
    // allowed and picks a free port. A huge reply must be at least 3 bytes so that its leading
    // "ok\n" fits the stated length. The fault offset has no bound here; it is clamped to the body
    // size when a reply is made.
    if (o.port > 65535 || o.stallSeconds > 86400 || o.trickleMs > 3600000 || o.hugeBytes < 3) {
        fprintf(stderr, "update-server: port, stall, trickle or huge value out of range\n");
        return false;
    }
    if (o.threads < 1 || o.threads > 1024 || o.requestSeconds < 1 || o.requestSeconds > 3600 ||
        o.connections < 1) {
        fprintf(stderr,
                "update-server: --threads must be 1 to 1024, --request-seconds 1 to 3600, "
                "--connections at least 1\n");
        return false;
    }
    return true;
}

// As many connections as asked for, within what the open-file limit leaves
// beside the workers' own files; the limit is raised as far as it may go.
size_t connectionBound(long long wanted) {
    // If the limit cannot be read, the wanted count is returned unchecked. Otherwise the soft
    // limit is raised to the hard one, and 64 descriptors are kept back. For example, with a limit
    // of 1024 and 1000 wanted, room is 960 and 960 is returned. The result is never below 1.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return static_cast<size_t>(wanted);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    // Read again because the setrlimit result is ignored; rlim_cur then holds whatever limit
    // actually stands.
    getrlimit(RLIMIT_NOFILE, &files);
    const long long room =
        files.rlim_cur == RLIM_INFINITY ? wanted : static_cast<long long>(files.rlim_cur) - 64;
    return static_cast<size_t>(std::max(1ll, std::min(wanted, room)));
}

// Requests on one connection before it is closed; the reply announces it.
constexpr unsigned kRequestsPerConnection = 100;

// Deleter for the unique_ptr in main, so the TLS context is freed on every return from main after
// it is made.
struct TlsContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

}  // namespace

// Order matters. Options are parsed first, then the stop signals are blocked before any thread
// exists. The folder, responder and TLS are set up, the listener is opened and the routes are
// registered. Only then do the gate and service start, and the listening line is printed last. The
// main thread then sleeps in sigwait until stopped.
int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    // Line buffering makes each request line and the listening line reach a pipe as soon as it is
    // printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Signals are taken by the main thread with sigwait, so stopping never
    // runs inside a signal handler; every other thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a peer that has gone away fails with an error instead of
    // killing the server.
    signal(SIGPIPE, SIG_IGN);

    FirmwareFolder folder(options.root);
    Responder responder(folder);
    // SetFault assigns into a map, so a later --fault for the same operation replaces an earlier
    // one.
    for (const auto& [op, fault] : options.faults) responder.SetFault(op, fault);

    std::unique_ptr<SSL_CTX, TlsContextFree> tls;
    if (!options.cert.empty()) {
        std::string error;
        tls.reset(MakeTlsContext(options.cert, options.key, error));
        if (!tls) {
            fprintf(stderr, "update-server: %s\n", error.c_str());
            return 1;
        }
    }

    // stopping is set while holding stopLock before notify_all, so a pause cannot miss it between
    // testing the predicate and going to sleep.
    std::mutex stopLock;
    std::condition_variable stopped;
    std::atomic<bool> stopping{false};
    // Waits that end early when the server is told to stop; false then.
    auto pause = [&](std::chrono::milliseconds time) {
        std::unique_lock<std::mutex> lock(stopLock);
        return !stopped.wait_for(lock, time, [&] { return stopping.load(); });
    };

    int port = 0;
    std::string error;
    // With port 0 the system picks a free port; the real one is written to port and shown in the
    // listening line.
    const int listener =
        ConnectionGate::Listen(options.host, static_cast<int>(options.port), port, error);
    if (listener < 0) {
        fprintf(stderr, "update-server: cannot listen on %s:%lld: %s\n", options.host.c_str(),
                options.port, error.c_str());
        return 1;
    }

    Router router(listener);
    // Kept-alive connections announce the time they have for their next
    // request; no request bodies worth the name.
    router.set_keep_alive_timeout(options.requestSeconds);
    router.set_keep_alive_max_count(kRequestsPerConnection);
    // Request bodies over 4096 bytes are refused by the library.
    router.set_payload_max_length(4096);
    // Runs before routing; returning Handled sends the 400 without reaching the /cgi/u handler.
    router.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // The library reads a length it cannot parse as none; refuse it.
        if (req.has_header("Content-Length")) {
            const std::string length = req.get_header_value("Content-Length");
            // The same rule as number(). An empty value, more than 18 digits, or any sign or space
            // gets the 400, so "12abc" is refused rather than read as having no length.
            if (length.empty() || length.size() > 18 ||
                length.find_first_not_of("0123456789") != std::string::npos) {
                res.status = 400;
                res.set_content("error: malformed Content-Length\n", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The pattern matches any path ending in /cgi/u, such as /mirror/cgi/u.
    router.Get(R"(.*/cgi/u)", [&](const httplib::Request& req, httplib::Response& res) {
        // params can hold a key more than once; the map keeps only one value for each key.
        std::map<std::string, std::string> query(req.params.begin(), req.params.end());
        std::string op = query.count("op") ? query["op"] : "";
        Fault fault = responder.FaultFor(op);
        // A stall only delays the normal answer below, and a stop cuts the delay short.
        if (fault == Fault::Stall) pause(std::chrono::seconds(options.stallSeconds));
        // Answer is never called for a huge reply; its content is only "ok\n" followed by filler,
        // up to hugeBytes bytes in all.
        if (fault == Fault::Huge) {
            // Made as it is sent, so the server itself stays small. The
            // providers outlive this handler: they capture only what main owns.
            res.set_content_provider(
                static_cast<size_t>(options.hugeBytes), "text/plain",
                [&stopping](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (stopping) return false;
                    // A function-local static is built once and then shared by every reply and
                    // thread.
                    static const std::string filler(64 * 1024, 'A');
                    // The call at offset 0 writes just the 3-byte "ok\n". Each later call writes
                    // at most 64 KiB and no more than the library asks for. Returning false once
                    // stopping is set ends the reply early.
                    if (offset == 0) return sink.write("ok\n", 3);
                    return sink.write(filler.data(), std::min(length, filler.size()));
                });
            return;
        }
        Reply reply = responder.Answer(query);
        res.status = reply.status;
        // Held by a shared_ptr so each provider lambda keeps the body alive after the handler has
        // returned.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        // Chunked, so no length is stated. Each call waits trickleMs and then writes one byte; for
        // example, a 10-byte body at 500 ms takes about 5 s. A stop makes pause return false,
        // which ends the reply.
        if (fault == Fault::Trickle) {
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
        if (fault == Fault::StallMid || fault == Fault::Cut || fault == Fault::Die) {
            // The stated length is the whole body's; the fault strikes once
            // the first part of it is on its way.
            const size_t strike = options.faultOffset < 0
                                      ? body->size() / 2
                                      : std::min(body->size(), size_t(options.faultOffset));
            auto midway = [&pause, &options, body, strike, fault](size_t offset, size_t length,
                                                                  httplib::DataSink& sink) {
                // Writes stop exactly at strike even when the library asks for more, so the fault
                // always begins at that byte.
                if (offset < strike)
                    return sink.write(body->data() + offset, std::min(length, strike - offset));
                // _exit ends the process at once, with status 3, without the stop sequence or any
                // destructors.
                if (fault == Fault::Die) _exit(3);
                if (fault == Fault::Cut) {
                    // The connection is closed under the library, and returning false ends this
                    // reply. If there is no current connection, only the false is returned.
                    if (Connection* connection = HttpService::Current()) connection->Cut();
                    return false;
                }
                // StallMid sends the rest after the wait; a stop makes pause return false, which
                // ends the reply instead.
                return pause(std::chrono::seconds(options.stallSeconds)) &&
                       sink.write(body->data() + offset, length);
            };
            res.set_content_provider(body->size(), "text/plain", midway);
            return;
        }
        // Every other fault, and no fault, ends here with the plain answer and its length.
        res.set_content(*body, "text/plain");
    });
    router.set_logger([quiet = options.quiet](const httplib::Request& req,
                                              const httplib::Response& res) {
        if (quiet) return;
        std::string query;
        // The query is rebuilt from the parsed parameters, not copied from the request line, so
        // its order and escaping can differ.
        for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
        printf("%s %s%s -> %d\n", req.method.c_str(), req.path.c_str(), query.c_str(), res.status);
    });

    // Bounded work per client: a connection takes one of a fixed pool of
    // workers only once its request head is in, and only for that request;
    // the gate holds the rest, each until its deadline, at most so many.
    const auto requestTime = std::chrono::seconds(options.requestSeconds);
    ConnectionGate gate(listener, tls.get(), {requestTime, connectionBound(options.connections)});
    // Uses the same per-connection request count that the router announces in its keep-alive
    // replies.
    HttpService service(router, gate, static_cast<size_t>(options.threads),
                        {requestTime, kRequestsPerConnection});
    // Each connection the gate hands over goes to service.Serve; if Start fails, errno is
    // reported.
    if (!gate.Start([&service](std::unique_ptr<Connection> connection) {
            service.Serve(std::move(connection));
        })) {
        fprintf(stderr, "update-server: cannot start: %s\n", strerror(errno));
        return 1;
    }

    std::vector<std::string> problems;
    // Reads the recovery mapping once so its problems appear on stderr before the listening line;
    // the mapping returned is not used here.
    folder.Recovery(&problems);
    for (const auto& p : problems) fprintf(stderr, "update-server: %s\n", p.c_str());
    // Printed only after the gate has started, so a client that waits for this line can connect at
    // once.
    printf("listening %s://%s:%d/cgi/u\n", tls ? "https" : "http", options.host.c_str(), port);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    {
        std::lock_guard<std::mutex> lock(stopLock);
        // Setting stopping and notifying wakes every pause at once, and huge providers see it on
        // their next call, so workers are not held for stall-seconds while the server stops.
        stopping = true;
    }
    stopped.notify_all();
    gate.Stop();
    service.Stop();
    printf("stopped\n");
    return 0;
}
