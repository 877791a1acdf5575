/*
 * Runs zvsim as a child process after a jump and passes each line of its standard output to the
 * Event callback. start builds the child's command line from LiveloaderOptions, forks and execs it
 * with its standard output on a non-blocking pipe, and registers that pipe with the event loop.
 * readable splits what arrives into lines and, once the pipe reaches end of file, reaps the child.
 * stop sends SIGTERM and reaps, and the destructor calls stop, so the child is waited for before
 * the object goes away. pid_ and outFd_ hold -1 whenever there is no child or no pipe.
 */
#include "liveloader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace imxrom {
namespace {

// How long reap waits for the child to exit on its own before it sends SIGKILL.
constexpr int kStopWaitMs = 5000;
// Polling step of reap: 5000 ms of waiting means up to about 500 waitpid tries.
constexpr int kReapStepMs = 10;

}  // namespace

Liveloader::Liveloader(zvsim::EventLoop& loop, LiveloaderOptions options, Event event)
    : loop_(loop), options_(std::move(options)), event_(std::move(event)) {}

Liveloader::~Liveloader() {
    stop();
}

bool Liveloader::start(std::string& error) {
    // A repeated call does nothing, so at most one child is started per object, however many jumps
    // come.
    if (started_) return true;
    // All module keys go into one comma-separated --module argument, with the identifier and then
    // any extra keys appended.
    std::string keys = "serial=DEADDEAD,usb,identifier=" + options_.identifier;
    if (!options_.extraKeys.empty()) keys += "," + options_.extraKeys;
    std::vector<std::string> args = {options_.zvsim, "--usb-dir", options_.usbDir, "--module",
                                     keys};
    if (!options_.report.empty()) args.insert(args.end(), {"--report", options_.report});
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive until execv; both live in this
    // frame, which the child gets as its copy through fork.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("cannot start the liveloader: ") + std::strerror(errno);
        return false;
    }
    // Taken before fork so the child can tell whether its parent already died before the death
    // signal was armed.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("cannot start the liveloader: ") + std::strerror(errno);
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        // Gone with the ROM, even when the ROM is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent exited between fork and prctl, no death signal would ever come; the parent
        // pid has then changed, and the child gives up with 127.
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        // The parent blocks SIGINT, SIGTERM and SIGUSR1 for its signalfd, and the child inherits
        // that mask; clearing it lets the SIGTERM from stop or from the death signal end the
        // child.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(pipeFds[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips exit handlers and the stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // The child now holds the only write end, so end of file arrives once the child closes its
    // standard output.
    close(pipeFds[1]);
    pid_ = pid;
    outFd_ = pipeFds[0];
    // Non-blocking so readable can read until EAGAIN without holding up the event loop.
    fcntl(outFd_, F_SETFL, fcntl(outFd_, F_GETFL) | O_NONBLOCK);
    started_ = true;
    event_("liveloader started " + std::to_string(pid_));
    loop_.watch(outFd_, POLLIN, [this](short) { readable(); });
    return true;
}

void Liveloader::readable() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(outFd_, buffer, sizeof buffer);
        if (n > 0) {
            partial_.append(buffer, static_cast<size_t>(n));
            size_t end;
            // Each complete line is passed on without its newline; a tail with no newline waits in
            // partial_, e.g. "ready\nus" passes "liveloader ready" and keeps "us".
            while ((end = partial_.find('\n')) != std::string::npos) {
                event_("liveloader " + partial_.substr(0, end));
                partial_.erase(0, end + 1);
            }
            continue;
        }
        // Nothing more to read for now; end of file (0) and other errors fall through to the
        // shutdown below.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // The child closed its output: it is ending.
        loop_.unwatch(outFd_);
        close(outFd_);
        outFd_ = -1;
        reap(kStopWaitMs);
        return;
    }
}

void Liveloader::reap(int waitMs) {
    if (pid_ <= 0) return;
    int status = 0;
    for (int waited = 0;; waited += kReapStepMs) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        // Ends when the child is collected, or when waitpid fails with anything but EINTR; in that
        // case status is still 0.
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        // Once waitMs has passed, e.g. 5000 ms in 10 ms steps, the child is killed and waited for
        // without a timeout.
        if (waited >= waitMs) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kReapStepMs));
    }
    // A normal exit gives its exit code; death by a signal, the SIGKILL above included, gives -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    event_("liveloader exited " + std::to_string(status_));
    pid_ = -1;
}

void Liveloader::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        reap(kStopWaitMs);
    }
    // The pipe can still be open when stop comes before the child closed its output.
    if (outFd_ >= 0) {
        loop_.unwatch(outFd_);
        close(outFd_);
        outFd_ = -1;
    }
}

}  // namespace imxrom
