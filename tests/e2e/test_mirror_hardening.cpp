// The reference update server as a lab's private mirror meets it: hostile
// requests (path traversal in every parameter and in the path, oversize and
// malformed requests), slow clients holding connections open, a flood of
// idle connections, and many clients at once. Everything goes through the
// real server binary over loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "process.h"
#include "tempdir.h"
#include "update_server.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

const std::string kBirdtool = BUILD_DIR "/tools/birdtool/birdtool";
const char kSecret[] = "SECRET-OUTSIDE-THE-ROOT";
using Clock = std::chrono::steady_clock;

int portOf(const std::string& url) {
    const size_t colon = url.rfind(':');
    return atoi(url.c_str() + colon + 1);
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one response (up to its Content-Length, else until the peer
// closes), or what came within `seconds`.
std::string readAll(int fd, double seconds) {
    std::string out;
    auto complete = [&out] {
        const size_t end = out.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const size_t at = out.find("Content-Length: ");
        return at != std::string::npos && at < end &&
               out.size() >= end + 4 + std::stoul(out.substr(at + 16));
    };
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
        if (complete()) break;
    }
    return out;
}

struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
    double seconds = 0;
};

// One raw request on its own connection; the server closes it after.
Answer exchange(int port, const std::string& request, double seconds = 5) {
    const auto start = Clock::now();
    Answer answer;
    int fd = connectTo(port);
    if (fd < 0) return answer;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string raw = readAll(fd, seconds);
    close(fd);
    answer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (raw.compare(0, 9, "HTTP/1.1 ") == 0) answer.status = atoi(raw.c_str() + 9);
    const size_t body = raw.find("\r\n\r\n");
    if (body != std::string::npos) answer.body = raw.substr(body + 4);
    return answer;
}

Answer get(int port, const std::string& target, double seconds = 5) {
    return exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: mirror\r\nConnection: close\r\n\r\n", seconds);
}

// A mirror root with one package, beside files that must never be served.
struct Mirror {
    Mirror() {
        root = base.file("root");
        mkdir(root.c_str(), 0755);
        mkdir((root + "/40F5849A").c_str(), 0755);
        writeFile(base.file("loader"), std::string(300, 'L'));
        std::string firmware;
        for (int i = 0; i < 40000; ++i) firmware.push_back(static_cast<char>(i * 131 + 7));
        writeFile(base.file("firmware"), firmware);
        package = root + "/40F5849A/1234.bird";
        packed = testsupport::run({kBirdtool, "pack", "-o", package, "--loader",
                                   "0x20000000:" + base.file("loader"), "--build", "1234",
                                   "--version", "2.13.0", "--serial", "40F5849A", "--model",
                                   "ZV-Hub8", "--firmware", "32768:" + base.file("firmware")})
                     .status == 0;
        // Outside the root: a device directory with a token, and a package.
        mkdir(base.file("0BADF00D").c_str(), 0755);
        writeFile(base.file("0BADF00D/token.jwt"), kSecret);
        writeFile(base.file("secret.txt"), kSecret);
        writeFile(base.file("recovery.txt"), std::string("1 2 3 4 0BADF00D 99 # ") + kSecret);
    }
    // The package's base64 text, as a GetBuild reply carries it.
    std::string encoded() const {
        const std::string bytes = readFile(package);
        unsigned long length = 0;
        char* text = base64_encode(bytes.data(), bytes.size(), &length);
        std::string out(text, length);
        free(text);
        return out;
    }
    TempDir base;
    std::string root, package;
    bool packed = false;
};

}  // namespace

TEST(MirrorAttack, NothingOutsideTheRootAndBadRequestsGetA4xx) {
    Mirror mirror;
    ASSERT_TRUE(mirror.packed);
    testsupport::UpdateServer server(mirror.root, {"--quiet"});
    ASSERT_TRUE(server.ok());
    const int port = portOf(server.url());

    // Traversal in every parameter: refused as malformed (400), or, for the
    // parameters the reply does not depend on, answered from the root only.
    const std::vector<std::string> sneaky = {
        "..",
        "../0BADF00D",
        "..%2F0BADF00D",
        "%2e%2e%2f0BADF00D",
        "%252e%252e%252f",
        "/etc/passwd",
        "..\\0BADF00D",
        "0BADF00D%00..",
        "40F5849A%00",
        "40F5849A/../0BADF00D",
        "%2Fetc%2Fpasswd",
        "....//....//secret.txt",
        "..%5c..%5csecret.txt",
        "%c0%ae%c0%ae/",
    };
    struct Case {
        std::string query;  // with X for the sneaky text
        bool malformed;     // the parameter is checked, so 400
    };
    const std::vector<Case> cases = {
        {"op=qu&sn=X", true},
        {"op=builds&sn=X", true},
        {"op=ent_jwt&json=false&sn=X", true},
        {"bld=1234&fw=zvfw-1234&no_cal=false&op=bird&sn=X", true},
        {"bld=X&fw=zvfw-1234&no_cal=false&op=bird&sn=40F5849A", true},
        {"brief=true&fp=X&op=fix", true},
        {"op=X&sn=40F5849A", true},
        {"bld=1234&fw=X&no_cal=X&op=bird&sn=40F5849A", false},
        {"op=hi&rv=X", false},
    };
    for (const Case& c : cases) {
        for (const std::string& text : sneaky) {
            std::string query = c.query;
            for (size_t at; (at = query.find('X')) != std::string::npos;)
                query.replace(at, 1, text);
            SCOPED_TRACE(query);
            const Answer a = get(port, "/cgi/u?" + query);
            EXPECT_EQ(a.body.find(kSecret), std::string::npos) << a.body;
            if (c.malformed) {
                EXPECT_EQ(a.status, 400) << a.body;
                EXPECT_EQ(a.body.compare(0, 7, "error: "), 0) << a.body;
            } else {
                EXPECT_EQ(a.status, 200) << a.body;
                EXPECT_EQ(a.body.compare(0, 3, "ok\n"), 0) << a.body;
            }
        }
    }
    // The bird reply is the package from the root, whatever fw says.
    const Answer bird = get(port, "/cgi/u?bld=1234&fw=../../secret.txt&op=bird&sn=40F5849A");
    EXPECT_EQ(bird.body, "ok\n" + mirror.encoded() + "\n");

    // In the path: only .../cgi/u answers, and never with a file.
    for (const std::string& target :
         std::vector<std::string>{"/../secret.txt", "/cgi/u/../../secret.txt", "/%2e%2e/secret.txt",
                                  "/../0BADF00D/token.jwt", "/" + mirror.base.file("secret.txt"),
                                  "/recovery.txt", "/40F5849A/1234.bird"}) {
        SCOPED_TRACE(target);
        const Answer a = get(port, target);
        EXPECT_GE(a.status, 400);
        EXPECT_LT(a.status, 500);
        EXPECT_EQ(a.body.find(kSecret), std::string::npos) << a.body;
    }

    // Oversize and malformed requests: a clean 4xx, never a hang or a crash.
    const std::vector<std::string> bad = {
        "GET /cgi/u?op=hi&pad=" + std::string(20000, 'A') + " HTTP/1.1\r\nHost: m\r\n\r\n",
        "GET /cgi/u?op=hi HTTP/1.1\r\nHost: m\r\nX-Big: " + std::string(20000, 'B') + "\r\n\r\n",
        "GET /cgi/u?op=qu&sn=%zz%0 HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n",
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "POST /cgi/u?op=hi HTTP/1.1\r\nHost: m\r\nContent-Length: 100000\r\n\r\n" +
            std::string(100000, 'P'),
        "GET /cgi/u?op=hi HTTP/1.1\r\nHost: m\r\nContent-Length: -5\r\n\r\n",
        std::string("GET /cgi/u?op=hi\0x HTTP/1.1\r\nHost: m\r\n\r\n", 40),
    };
    for (const std::string& request : bad) {
        SCOPED_TRACE(request.substr(0, 60));
        const Answer a = exchange(port, request);
        EXPECT_GE(a.status, 400);
        EXPECT_LT(a.status, 500);
    }
    // And the server still serves.
    EXPECT_EQ(get(port, "/cgi/u?op=hi&rv=2").status, 200);
    EXPECT_TRUE(server.process().running());
}

// Slow clients trickle their requests, reconnecting whenever they are
// dropped, and idle connections flood the server. A connection takes a worker
// only once its request head is in, so with four workers a well-behaved
// client is still answered at once, and every slow connection is dropped at
// its deadline.
TEST(MirrorAttack, SlowClientsAndAFloodDoNotStarveOthers) {
    Mirror mirror;
    ASSERT_TRUE(mirror.packed);
    testsupport::UpdateServer server(mirror.root,
                                     {"--quiet", "--threads", "4", "--request-seconds", "1"});
    ASSERT_TRUE(server.ok());
    const int port = portOf(server.url());

    const auto end = Clock::now() + std::chrono::seconds(4);
    std::mutex lock;
    std::vector<int> drops(12, 0);
    double slowestDrop = 0;  // from connecting to being dropped
    std::vector<std::thread> slow;
    for (int& dropped : drops) {
        slow.emplace_back([&] {
            const std::string request = "GET /cgi/u?op=hi HTTP/1.1\r\nHost: slow\r\nX-Pad: ";
            while (Clock::now() < end) {
                const int fd = connectTo(port);
                if (fd < 0) break;
                const auto start = Clock::now();
                for (size_t at = 0; Clock::now() < end; ++at) {
                    const char byte = at < request.size() ? request[at] : 'x';
                    pollfd p{fd, POLLIN, 0};
                    char c;
                    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1 ||
                        (poll(&p, 1, 200) > 0 && recv(fd, &c, 1, 0) <= 0)) {
                        std::lock_guard<std::mutex> hold(lock);
                        ++dropped;
                        slowestDrop =
                            std::max(slowestDrop,
                                     std::chrono::duration<double>(Clock::now() - start).count());
                        break;
                    }
                }
                close(fd);
            }
        });
    }
    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) flood.push_back(connectTo(port));

    double worst = 0;
    int served = 0, wrong = 0;
    while (Clock::now() < end) {
        const Answer a = get(port, "/cgi/u?op=builds&sn=40F5849A", 10);
        if (a.status == 200 && a.body == "ok\n1234;2.13.0\n")
            ++served;
        else
            ++wrong;
        worst = std::max(worst, a.seconds);
    }
    for (auto& t : slow) t.join();
    for (int fd : flood)
        if (fd >= 0) close(fd);
    std::printf(
        "[ measure  ] %d answers under attack, slowest %.2f s; slow connections dropped "
        "after %.2f s at most\n",
        served, worst, slowestDrop);
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(served, 20);
    EXPECT_LT(worst, 1.5);
    for (int dropped : drops) EXPECT_GE(dropped, 1);
    EXPECT_LT(slowestDrop, 2.5);
    EXPECT_EQ(get(port, "/cgi/u?op=hi&rv=2").status, 200);
}

// Between requests a kept-alive connection waits without a worker: with a
// single worker, another client is answered at once while it idles, and it
// can still send its next request.
TEST(MirrorAttack, AnIdleKeptAliveConnectionHoldsNoWorker) {
    Mirror mirror;
    ASSERT_TRUE(mirror.packed);
    testsupport::UpdateServer server(mirror.root,
                                     {"--quiet", "--threads", "1", "--request-seconds", "5"});
    ASSERT_TRUE(server.ok());
    const int port = portOf(server.url());
    const std::string request = "GET /cgi/u?op=qu&sn=40F5849A HTTP/1.1\r\nHost: mirror\r\n\r\n";
    const int kept = connectTo(port);
    ASSERT_GE(kept, 0);
    for (int turn = 0; turn < 2; ++turn) {
        SCOPED_TRACE(turn);
        ASSERT_EQ(send(kept, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        const std::string raw = readAll(kept, 5);
        EXPECT_EQ(raw.compare(0, 12, "HTTP/1.1 200"), 0) << raw;
        EXPECT_NE(raw.find("\r\n\r\nok\n1234\nzvfw-1234\n"), std::string::npos) << raw;
        EXPECT_EQ(raw.find("Connection: close"), std::string::npos) << raw;
        const Answer other = get(port, "/cgi/u?op=hi&rv=2");
        EXPECT_EQ(other.status, 200);
        EXPECT_LT(other.seconds, 1.0);
    }
    close(kept);
}

// Past the bound on open connections, the one that has waited longest for
// its request is closed, so a flood turns itself over while clients that
// send their requests at once are served.
TEST(MirrorAttack, PastTheBoundTheOldestWaitingConnectionIsClosed) {
    Mirror mirror;
    ASSERT_TRUE(mirror.packed);
    testsupport::UpdateServer server(mirror.root, {"--quiet", "--threads", "2", "--request-seconds",
                                                   "10", "--connections", "50"});
    ASSERT_TRUE(server.ok());
    const int port = portOf(server.url());
    // The server takes them in order; 60 idle and the client's own pass the
    // bound by 11.
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
        idle.push_back(connectTo(port));
        ASSERT_GE(idle.back(), 0);
    }
    const Answer a = get(port, "/cgi/u?op=hi&rv=2");
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(a.seconds, 1.0);
    auto closedWithin = [](int fd, int milliseconds) {
        pollfd p{fd, POLLIN, 0};
        char c;
        return poll(&p, 1, milliseconds) > 0 && recv(fd, &c, 1, 0) <= 0;
    };
    for (int i = 0; i < 11; ++i) EXPECT_TRUE(closedWithin(idle[i], 2000)) << i;
    for (int i = 11; i < 60; ++i) EXPECT_FALSE(closedWithin(idle[i], 0)) << i;
    for (int fd : idle) close(fd);
}

// Many clients at once, each fetching the package and the lists again and
// again: every answer correct, none fails, the server's memory bounded.
// bench/run-mirror-load runs the same for a minute.
TEST(MirrorLoad, ManyClientsGetCorrectAnswers) {
    Mirror mirror;
    ASSERT_TRUE(mirror.packed);
    testsupport::UpdateServer server(mirror.root, {"--quiet", "--threads", "64"});
    ASSERT_TRUE(server.ok());
    const int port = portOf(server.url());
    const std::string bird = "ok\n" + mirror.encoded() + "\n";
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/cgi/u?bld=1234&fw=zvfw-1234&no_cal=false&op=bird&sn=40F5849A", bird},
        {"/cgi/u?op=builds&sn=40F5849A", "ok\n1234;2.13.0\n"},
        {"/cgi/u?op=qu&sn=40F5849A", "ok\n1234\nzvfw-1234\n"},
    };
    std::atomic<int> good{0}, failed{0};
    std::vector<std::thread> clients;
    const auto end = Clock::now() + std::chrono::seconds(3);
    for (int c = 0; c < 200; ++c) {
        clients.emplace_back([&, c] {
            for (size_t i = c; Clock::now() < end; ++i) {
                const auto& [target, expected] = requests[i % requests.size()];
                const Answer a = get(port, target, 30);
                if (a.status == 200 && a.body == expected)
                    ++good;
                else
                    ++failed;
            }
        });
    }
    for (auto& t : clients) t.join();
    const std::string status =
        readFile("/proc/" + std::to_string(server.process().pid()) + "/status");
    const size_t at = status.find("VmHWM:");
    const long peakKb = at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
    std::printf("[ measure  ] %d answers, %d failed, server peak RSS %ld kB\n", good.load(),
                failed.load(), peakKb);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(good.load(), 200);
    EXPECT_GT(peakKb, 0);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's quarantine alone keeps up to 256 MiB of freed memory.
    constexpr long kPeakBoundKb = 768 * 1024;
#else
    constexpr long kPeakBoundKb = 256 * 1024;
#endif
    EXPECT_LT(peakKb, kPeakBoundKb);
}
