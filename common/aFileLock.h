// An exclusive lock on a lock file, shared by the processes that open the
// same path (flock), taken with a bounded wait. Waiting is driven by the
// holder closing its descriptor (inotify), not by polling, so a waiter wakes
// as soon as the lock is given back, also when the holder dies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class aFileLock {
  public:
    aFileLock() = default;
    ~aFileLock() { Release(); }
    aFileLock(const aFileLock&) = delete;
    aFileLock& operator=(const aFileLock&) = delete;
    aFileLock(aFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    aFileLock& operator=(aFileLock&& other) noexcept;

    // Creates the lock file when missing (with `mode`, not narrowed by the
    // umask, so other users can share a host-wide lock) and waits up to
    // timeoutMs for the lock. False on time-out (errno ETIMEDOUT) or when the
    // file cannot be opened or locked (errno says why).
    bool Acquire(const std::string& path, uint32_t timeoutMs, mode_t mode = 0644);
    bool Held() const { return fd_ >= 0; }
    // Gives the lock back by closing the descriptor (which wakes waiters).
    void Release();

  private:
    int fd_ = -1;
};
