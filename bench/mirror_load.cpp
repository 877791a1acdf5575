// Load on the reference update server: many clients on loopback, each
// fetching a package, the build list and the newest build again and again,
// every answer checked against the mirror's files. Prints requests per
// second, failures and the server's peak resident memory.
// Usage: bench_mirror_load [--clients N] [--seconds N] [--threads N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the whole file in binary. An unreadable file gives an empty string, which peakKb then
// reports as 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates or overwrites the file with exactly these bytes; write errors are not reported.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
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

// One GET on its own connection: a 200 with exactly the expected body.
bool fetch(int port, const std::string& target, const std::string& expected) {
    // Each call uses a fresh connection, so the load counts connection setup as well as the
    // request itself.
    int fd = connectTo(port);
    if (fd < 0) return false;
    // Connection: close lets the loop below treat end of stream as the end of the response,
    // without parsing Content-Length.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: mirror\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Reading stops at end of stream, on an error, or after 30 s without data; whatever
        // arrived by then is judged as it is.
        if (poll(&p, 1, 30000) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // The body starts after the first blank line. For example, "HTTP/1.1 200
    // OK\r\n...\r\n\r\nok\n1234\n" passes for expected "ok\n1234\n" only when nothing follows,
    // because the compare covers the rest of raw.
    const size_t body = raw.find("\r\n\r\n");
    return raw.compare(0, 12, "HTTP/1.1 200") == 0 && body != std::string::npos &&
           raw.compare(body + 4, std::string::npos, expected) == 0;
}

// VmHWM in /proc/<pid>/status is the peak resident set size in kB; atol skips the spaces after the
// label. The result is 0 when the field is missing.
long peakKb(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 200, seconds = 60, threads = 64;
    // Options are read in name-value pairs, so an unknown name also skips its value, and a
    // trailing name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--clients")) clients = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--threads")) threads = atoi(argv[i + 1]);
    }
    char dirTemplate[] = "/tmp/mirror-load.XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const std::string root = dir + "/root";
    mkdir(root.c_str(), 0755);
    // The package goes under root/<serial>/<build>.bird, matching serial 40F5849A and build 1234
    // in the requests below.
    mkdir((root + "/40F5849A").c_str(), 0755);
    std::string firmware;
    // The 200000 firmware bytes are computed from the index, so the payload is not one repeated
    // byte.
    for (int i = 0; i < 200000; ++i) firmware.push_back(static_cast<char>(i * 131 + i / 977));
    writeFile(dir + "/firmware", firmware);
    writeFile(dir + "/loader", std::string(300, 'L'));
    const std::string package = root + "/40F5849A/1234.bird";
    const std::string pack = std::string(BIRDTOOL_BIN) + " pack -o " + package +
                             " --loader 0x20000000:" + dir + "/loader --build 1234 --version " +
                             "2.13.0 --serial 40F5849A --model ZV-Hub8 --firmware 32768:" + dir +
                             "/firmware";
    if (system(pack.c_str()) != 0) {
        fprintf(stderr, "bench_mirror_load: birdtool failed\n");
        return 1;
    }
    // The op=bird answer is "ok", a newline, the package in Base64 and a newline. The encoder's
    // buffer is freed here.
    const std::string bytes = readFile(package);
    unsigned long length = 0;
    char* text = base64_encode(bytes.data(), bytes.size(), &length);
    const std::string bird = "ok\n" + std::string(text, length) + "\n";
    free(text);

    int out[2];
    if (pipe(out) != 0) return 1;
    const std::string threadText = std::to_string(threads);
    // The child sends its standard output into the pipe, so its first line tells the parent the
    // port. Exit code 127 marks a failed exec.
    const pid_t server = fork();
    if (server == 0) {
        dup2(out[1], 1);
        execl(UPDATE_SERVER_BIN, UPDATE_SERVER_BIN, "--root", root.c_str(), "--quiet", "--threads",
              threadText.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Closing the parent's write end lets fgets see end of file if the server dies before
    // printing.
    close(out[1]);
    char line[256] = {};
    FILE* lines = fdopen(out[0], "r");
    if (!fgets(line, sizeof line, lines) || strncmp(line, "listening ", 10) != 0) {
        fprintf(stderr, "bench_mirror_load: the server did not start\n");
        return 1;
    }
    const int port = atoi(strrchr(line, ':') + 1);

    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/cgi/u?bld=1234&fw=zvfw-1234&no_cal=false&op=bird&sn=40F5849A", bird},
        {"/cgi/u?op=builds&sn=40F5849A", "ok\n1234;2.13.0\n"},
        {"/cgi/u?op=qu&sn=40F5849A", "ok\n1234\nzvfw-1234\n"},
    };
    std::atomic<long> good{0}, failed{0};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (int c = 0; c < clients; ++c) {
        workers.emplace_back([&, c] {
            // Client c starts at request c mod 3, which spreads the three requests evenly from the
            // start. The clock is checked before each fetch, so the last fetch may run past the
            // deadline.
            for (size_t i = static_cast<size_t>(c); Clock::now() < end; ++i) {
                const auto& [target, expected] = requests[i % requests.size()];
                (fetch(port, target, expected) ? good : failed)++;
            }
        });
    }
    for (auto& w : workers) w.join();
    // This is measured after all joins, so requests per second use the real elapsed time,
    // including those overruns.
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Read while the server is still alive, because after waitpid its /proc entry is gone.
    const long peak = peakKb(server);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    fclose(lines);
    if (system(("rm -rf " + dir).c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    printf("clients %d, seconds %.1f, server threads %d, package %zu bytes\n", clients, took,
           threads, bytes.size());
    printf("requests %ld, requests/s %.0f, failures %ld, server peak RSS %ld kB\n",
           good.load() + failed.load(), (good.load() + failed.load()) / took, failed.load(), peak);
    // Any failed request makes the exit status 1.
    return failed.load() == 0 ? 0 : 1;
}
