/*
 * Runs real programs for tests, and each child comes from spawn(), which gives it its own process
 * group. run() reads the child's standard output (a pipe, or a pseudo-terminal on request) and its
 * standard error, polling both until each reaches its end or the deadline passes. It then reaps
 * the child. Background starts a longer-lived child and keeps only its standard output, which
 * waitForLine() reads on demand and appends to out_. stop() signals the child and reaps it, and
 * the destructor calls stop() while the child still runs.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed. Every caller treats a result of zero or less as timed
// out.
double secondsLeft(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Forks and execs argv with the given pipes as stdout/stderr; returns the pid.
int spawn(const std::vector<std::string>& argv, const RunOptions& options, int outFd, int errFd) {
    // In the parent this is the child's pid, or -1 when fork fails, and either is returned as it
    // is.
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child's standard input reads /dev/null, so it never waits for input from the test's
    // terminal.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // Variables are unset before any are set, so a name that appears in both lists ends up set.
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    // Exit status 126 marks a failed change of directory, so it can be told apart from 127, a
    // failed exec.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // New process group, so stop() reaches helpers the child starts.
    setpgid(0, 0);
    // execvp needs a null-terminated array of mutable char pointers. The strings outlive the call,
    // because exec replaces the process image or _exit follows.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit rather than exit, so the forked copy never runs the parent's atexit handlers or
    // flushes its inherited stdio buffers a second time.
    _exit(127);
}

// A normal exit gives its exit code. Death by a signal gives -1, the same value RunResult uses for
// "killed".
int decodeStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    return -1;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    int outPipe[2], errPipe[2];
    int childOut = -1;
    if (options.ptyStdout) {
        int master = -1, slave = -1;
        // The parent reads the master and the child writes to the slave. Storing the slave as
        // outPipe[1] lets the pipe and terminal cases share the close and poll code that follows.
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
        outPipe[0] = master;
        outPipe[1] = slave;
    } else if (pipe(outPipe) != 0) {
        return result;
    }
    if (pipe(errPipe) != 0) return result;
    childOut = outPipe[1];
    int pid = spawn(argv, options, childOut, errPipe[1]);
    // The parent closes its copies of the write ends. While they stay open, a read never sees end
    // of file, even after the child has exited.
    close(outPipe[1]);
    close(errPipe[1]);

    // The timeout passes through a double-based duration, so a value such as 0.5 seconds is not
    // truncated to zero.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options.timeoutSeconds));
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the streams not yet finished. A read that returns 0 or fails closes a stream, and a
    // pty master can report an error rather than 0 once the child's side closes.
    int open = 2;
    while (open > 0) {
        double left = secondsLeft(deadline);
        if (left <= 0) {
            result.timedOut = true;
            // A negative pid signals the child's whole process group, which also reaches helpers
            // it started. The plain kill covers a child that has not yet called setpgid.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        // The poll timeout is the time left in whole milliseconds plus one, so it never expires
        // just short of the deadline and spins. For example, 0.0004 s left gives 1 ms.
        int n = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        // An interrupted poll is retried straight away, because revents cannot be trusted after
        // EINTR.
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are handled by reading too, so the end of a stream shows up as a
            // read of 0 or less.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int wstatus = 0;
    // Reaps the child so it does not linger as a zombie. After a timeout, SIGKILL has already been
    // sent.
    waitpid(pid, &wstatus, 0);
    // A run that timed out reports -1, whatever status the reaped child had.
    result.status = result.timedOut ? -1 : decodeStatus(wstatus);
    return result;
}

// Only standard output is captured. Descriptor 2 is handed to spawn, so the child writes standard
// error straight to the test's own stream. If pipe() fails, pid_ stays -1 and running() is false.
Background::Background(const std::vector<std::string>& argv, const RunOptions& options) {
    int outPipe[2];
    if (pipe(outPipe) != 0) return;
    pid_ = spawn(argv, options, outPipe[1], 2);
    close(outPipe[1]);
    outFd_ = outPipe[0];
}

// A child still running gets SIGTERM and five seconds to exit, after which stop() kills its whole
// group.
Background::~Background() {
    if (pid_ > 0) stop(SIGTERM, 5.0);
    if (outFd_ >= 0) close(outFd_);
}

// Scans out_ for complete lines, starting at `from`, and returns the first line that contains
// `needle`, without its newline. A trailing partial line waits for more data. For example, output
// "a\nlistening x\n" with needle "listening " returns "listening x". Each call rescans from
// `from`, so pass output().size() to ignore earlier matches.
std::string Background::waitForLine(const std::string& needle, double timeoutSeconds, size_t from) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeoutSeconds));
    size_t scanned = from;
    for (;;) {
        size_t nl;
        while ((nl = out_.find('\n', scanned)) != std::string::npos) {
            std::string line = out_.substr(scanned, nl - scanned);
            scanned = nl + 1;
            if (line.find(needle) != std::string::npos) return line;
        }
        double left = secondsLeft(deadline);
        // An empty string is the only sign of failure: either the deadline passed or the stream
        // has already ended.
        if (left <= 0 || outFd_ < 0) return {};
        pollfd p{outFd_, POLLIN, 0};
        // A poll that times out or is interrupted loops back to the deadline check.
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buf[4096];
        ssize_t got = read(outFd_, buf, sizeof buf);
        // End of file or a read error closes the stream for good. Later calls only scan what out_
        // already holds.
        if (got <= 0) {
            close(outFd_);
            outFd_ = -1;
            return {};
        }
        out_.append(buf, static_cast<size_t>(got));
    }
}

// Polls waitpid every 10 ms until the child exits or the deadline passes. At the deadline it kills
// the child's group and the child, reaps it and returns -1. pid_ is reset to -1, so a second
// stop() or the destructor does nothing.
int Background::stop(int signal, double timeoutSeconds) {
    if (pid_ <= 0) return -1;
    // The first signal goes only to the child. Its process group is signalled only if the wait
    // times out.
    kill(pid_, signal);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeoutSeconds));
    int wstatus = 0;
    int status = -1;
    for (;;) {
        pid_t r = waitpid(pid_, &wstatus, WNOHANG);
        if (r == pid_) {
            status = decodeStatus(wstatus);
            break;
        }
        if (secondsLeft(deadline) <= 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, &wstatus, 0);
            break;
        }
        usleep(10 * 1000);
    }
    pid_ = -1;
    return status;
}

// Appends to any ASAN_OPTIONS already set. For example, "detect_leaks=0" becomes
// "detect_leaks=0:verify_asan_link_order=0", and with nothing set the value starts with a colon.
std::vector<std::pair<std::string, std::string>> PreloadEnvironment(const std::string& library) {
    const char* asan = getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", library},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
}

}  // namespace testsupport
