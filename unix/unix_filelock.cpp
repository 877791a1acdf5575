#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "aFileLock.h"

namespace {

int sOpen(const std::string& path, mode_t mode) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        // Ours: give it the full mode the umask took away.
        fchmod(fd, mode);
        return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Someone else's lock file that we may only read still locks.
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd;
}

}  // namespace

aFileLock& aFileLock::operator=(aFileLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool aFileLock::Acquire(const std::string& path, uint32_t timeoutMs, mode_t mode) {
    Release();
    const int fd = sOpen(path, mode);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        return true;
    }
    if (errno != EWOULDBLOCK) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return false;
    }
    // The holder gives the lock back by closing its descriptor: watch for
    // closes of the file, then try again. The watch is set before the next
    // try, so a release between the two is not missed.
    int watcher = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watcher >= 0 && inotify_add_watch(watcher, path.c_str(), IN_CLOSE) < 0) {
        close(watcher);
        watcher = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int result = -1;
    int reason = ETIMEDOUT;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            result = 0;
            break;
        }
        if (errno != EWOULDBLOCK) {
            reason = errno;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (watcher < 0) {
            // No inotify instance to be had: fall back to short bounded retries.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
            continue;
        }
        pollfd p{watcher, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            reason = errno;
            break;
        }
        char events[4096];
        while (read(watcher, events, sizeof events) > 0) {
        }
    }
    if (watcher >= 0) close(watcher);
    if (result != 0) {
        close(fd);
        errno = reason;
        return false;
    }
    fd_ = fd;
    return true;
}

void aFileLock::Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}
