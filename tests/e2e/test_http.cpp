// HTTP(S) GET against the reference update server and a scripted server on
// loopback: URL building, status pass-through, certificate checks, the
// protocols fetched, and the time and size bounds on a reply (shortened here;
// the program uses the real ones).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "HTTPRequest.h"
#include "UpdateServerRequest.h"
#include "tempdir.h"
#include "update_server.h"

using testsupport::TempDir;
using testsupport::UpdateServer;

namespace {

struct SettingsGuard {
    HTTPSettings saved = HTTPRequest::settings();
    ~SettingsGuard() { HTTPRequest::settings() = saved; }
};

std::string errorOf(const std::string& url, const HTTPLimits& limits = HTTPLimits::TextReply()) {
    try {
        HTTPRequest::GET(url, {{"op", "hi"}}, limits);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// One connection on loopback, answered by a script of steps: reply shapes
// the reference server does not make (bursts, trickles, endless bodies,
// lengths stated but never sent). The script ends early when the client hangs
// up, and every wait is bounded.
class ScriptedServer {
  public:
    struct Step {
        int pauseMs;  // before each sending; kUntilHangup waits for the client to go
        std::string bytes;
        int times = 1;
    };
    static constexpr int kUntilHangup = -1;

    explicit ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length) != 0 || pipe(stop_) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        for (int fd : {listen_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

    static std::string header(long long contentLength = -1) {
        std::string h = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
        if (contentLength >= 0) h += "Content-Length: " + std::to_string(contentLength) + "\r\n";
        return h + "\r\n";
    }

  private:
    // Waits for the client or the stop pipe; false when the connection is over.
    bool pause(int client, int ms) {
        pollfd fds[2] = {{client, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        int n = poll(fds, 2, ms);
        if (n < 0 || fds[1].revents) return false;
        if (n > 0 && fds[0].revents) return false;  // the client hung up (it sends nothing more)
        return true;
    }

    void serve() {
        pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, 10000) <= 0 || !(fds[0].revents & POLLIN)) return;
        int client = accept(listen_, nullptr, nullptr);
        if (client < 0) return;
        // The request, up to its blank line.
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd in[2] = {{client, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(in, 2, 5000) <= 0 || in[1].revents) break;
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<size_t>(got));
        }
        bool open = true;
        for (const Step& step : script_) {
            for (int i = 0; open && i < step.times; ++i) {
                if (step.pauseMs == kUntilHangup)
                    open = pause(client, 10000);
                else if (step.pauseMs > 0)
                    open = pause(client, step.pauseMs);
                for (size_t sent = 0; open && sent < step.bytes.size();) {
                    ssize_t n = send(client, step.bytes.data() + sent, step.bytes.size() - sent,
                                     MSG_NOSIGNAL);
                    if (n <= 0)
                        open = false;
                    else
                        sent += static_cast<size_t>(n);
                }
            }
        }
        close(client);
    }

    std::vector<Step> script_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(HttpGet, RequestTextAndStatus) {
    TempDir root;
    UpdateServer server(root.path());
    ASSERT_TRUE(server.ok());
    HTTPResponse r = HTTPRequest::GET(server.url(), {{"rv", "2"}, {"op", "hi"}});
    EXPECT_EQ(r.get_request(), server.url() + "?op=hi&rv=2&");
    EXPECT_EQ(r.get_status(), 200);
    EXPECT_EQ(r.body(), "ok\nhello\n");

    HTTPResponse bare = HTTPRequest::GET(server.url(), {});
    EXPECT_EQ(bare.get_request(), server.url());
    EXPECT_EQ(bare.get_status(), 200);  // no op: refused in the body, not by status
    EXPECT_EQ(bare.body().rfind("error", 0), 0u);

    std::string base = server.url().substr(0, server.url().size() - 6);
    HTTPResponse missing = HTTPRequest::GET(base + "/nothing", {});
    EXPECT_EQ(missing.get_status(), 404);

    // Without a scheme the URL means http.
    HTTPResponse schemeless =
        HTTPRequest::GET(server.url().substr(std::string("http://").size()), {{"op", "hi"}});
    EXPECT_EQ(schemeless.get_status(), 200);
    EXPECT_EQ(schemeless.body(), "ok\nhello\n");
}

TEST(HttpGet, ServerErrorsAreReturnedNotThrown) {
    TempDir root;
    UpdateServer server(root.path(), {"--fault", "any=http500"});
    ASSERT_TRUE(server.ok());
    HTTPResponse r = HTTPRequest::GET(server.url(), {{"op", "hi"}});
    EXPECT_EQ(r.get_status(), 500);
    EXPECT_EQ(r.body(), "internal error\n");
}

TEST(HttpGet, TransportFailuresThrowWithLibcurlText) {
    testsupport::ClosedPort closed;
    EXPECT_NE(errorOf(closed.url()), "");
    EXPECT_NE(errorOf("notaprotocol://x/cgi/u"), "");
}

TEST(HttpGet, OnlyHttpAndHttpsAreFetched) {
    TempDir dir;
    testsupport::writeFile(dir.file("reply"), "ok\nhello\n");
    testsupport::ClosedPort closed;
    const std::string port = std::to_string(closed.port());
    for (const std::string& url :
         {"file://" + dir.file("reply"), "ftp://127.0.0.1:" + port + "/cgi/u",
          "dict://127.0.0.1:" + port + "/cgi/u", "gopher://127.0.0.1:" + port + "/cgi/u",
          "telnet://127.0.0.1:" + port, "ldap://127.0.0.1:" + port + "/cgi/u"})
        EXPECT_NE(errorOf(url).find("only http and https URLs are fetched"), std::string::npos)
            << url;
}

TEST(HttpGet, CertificatesAreVerified) {
    TempDir certs;
    ASSERT_EQ(
        testsupport::run({std::string(SOURCE_DIR) + "/tests/support/make-test-certs", certs.path()})
            .status,
        0);
    TempDir root;
    UpdateServer good(
        root.path(), {"--cert", certs.file("localhost.pem"), "--key", certs.file("localhost.key")});
    UpdateServer wrongName(
        root.path(), {"--cert", certs.file("otherhost.pem"), "--key", certs.file("otherhost.key")});
    ASSERT_TRUE(good.ok());
    ASSERT_TRUE(wrongName.ok());
    ASSERT_EQ(good.url().rfind("https://", 0), 0u);

    SettingsGuard guard;
    // An authority the system does not know is refused...
    EXPECT_NE(errorOf(good.url()), "");
    // ... and trusted when named.
    HTTPRequest::settings().caCertFile = certs.file("ca.pem");
    EXPECT_EQ(errorOf(good.url()), "");
    // A trusted certificate for another host name is refused.
    EXPECT_NE(errorOf(wrongName.url()), "");
    // Another authority named instead does not vouch for the server.
    HTTPRequest::settings().caCertFile = certs.file("otherca.pem");
    EXPECT_NE(errorOf(good.url()), "");
}

TEST(HttpGet, TextReplyMustCompleteInTime) {
    // Stalled, or moving a byte at a time: either way the whole reply is late.
    TempDir root;
    UpdateServer stalled(root.path(), {"--fault", "hi=stall", "--stall-seconds", "30"});
    UpdateServer trickled(root.path(), {"--fault", "hi=trickle", "--trickle-ms", "300"});
    ASSERT_TRUE(stalled.ok());
    ASSERT_TRUE(trickled.ok());
    for (UpdateServer* server : {&stalled, &trickled})
        EXPECT_EQ(errorOf(server->url(), HTTPLimits::TextReply(1)),
                  "the server's reply did not complete within 1 s");
    // The server itself still stops promptly with a request stalled inside it.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stalled.process().stop(15, 10.0), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}

TEST(HttpGet, DownloadMustProgressInEveryWindow) {
    const HTTPLimits limits = HTTPLimits::Package(1, 1024);
    // A fast start does not carry a stall after it: only the last window counts.
    {
        ScriptedServer server({{0, ScriptedServer::header() + "ok\n" + std::string(64 * 1024, 'A')},
                               {100, "A", 100}});
        EXPECT_EQ(errorOf(server.url(), limits), "the download moved less than 1 KiB in 1 s");
    }
    // A steady transfer longer than the window completes.
    {
        ScriptedServer server(
            {{0, ScriptedServer::header() + "ok\n"}, {100, std::string(2048, 'A'), 20}});
        HTTPResponse r = HTTPRequest::GET(server.url(), {}, limits);
        EXPECT_EQ(r.body().size(), 3u + 20 * 2048);
    }
    // The package request runs under the package's bounds and says why it failed.
    {
        SettingsGuard guard;
        HTTPRequest::settings().package = limits;
        ScriptedServer server(
            {{0, ScriptedServer::header() + "ok\n" + std::string(4096, 'A')}, {100, "A", 100}});
        std::string base64 = "old";
        EXPECT_FALSE(UpdateServerRequest::GetBuild(0x40F5849A, "fw", "1234", base64,
                                                   server.url().c_str(), false));
        EXPECT_EQ(UpdateServerRequest::LastError(), "the download moved less than 1 KiB in 1 s");
        EXPECT_EQ(base64, "");
    }
}

TEST(HttpGet, RepliesAreCappedInSize) {
    using Step = ScriptedServer::Step;
    const HTTPLimits text = HTTPLimits::TextReply(3, 1000);
    const HTTPLimits package = HTTPLimits::Package(3, 1, 3000);
    const std::string textTooLarge = "the server's reply exceeded 1000 bytes";
    const std::string packageTooLarge = "the package exceeds 3000 bytes";
    // A body that is never sent: a stated length over the bound must be
    // refused on the header alone, or the time bound ends the wait instead.
    const Step hangup{ScriptedServer::kUntilHangup, std::string(100000, 'A')};
    const Step endless{0, std::string(64 * 1024, 'A'), 1024};
    const size_t packageBody = 4000 + 4096;  // base64 of 3000 bytes and the framing around it
    struct Case {
        const char* name;
        const HTTPLimits* limits;
        std::vector<Step> script;
        std::string error;  // empty: the reply is taken whole
    } cases[] = {
        {"text at its bound",
         &text,
         {{0, ScriptedServer::header(1000) + std::string(1000, 'A')}},
         ""},
        {"text one byte over",
         &text,
         {{0, ScriptedServer::header() + std::string(1001, 'A')}},
         textTooLarge},
        {"text length stated", &text, {{0, ScriptedServer::header(1001)}, hangup}, textTooLarge},
        {"text without end", &text, {{0, ScriptedServer::header()}, endless}, textTooLarge},
        {"package at its bound",
         &package,
         {{0, ScriptedServer::header() + std::string(packageBody, 'A')}},
         ""},
        {"package one byte over",
         &package,
         {{0, ScriptedServer::header() + std::string(packageBody + 1, 'A')}},
         packageTooLarge},
        {"package length stated",
         &package,
         {{0, ScriptedServer::header(1ll << 30)}, hangup},
         packageTooLarge},
        {"package without end",
         &package,
         {{0, ScriptedServer::header()}, endless},
         packageTooLarge},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.script);
        EXPECT_EQ(errorOf(server.url(), *c.limits), c.error) << c.name;
    }
}
