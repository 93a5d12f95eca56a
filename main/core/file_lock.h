#pragma once

#include <functional>
#include <string>

/// An exclusive advisory lock on a file, held for the object's life. Several
/// processes of one user (the window, a terminal command, a second copy) use
/// it to take turns at work that must not overlap. The kernel drops the lock
/// when the holder dies, so a killed process never leaves it taken.
class FileLock {
  public:
    /// Blocks until the lock is ours. `waiting` runs once, before blocking,
    /// when another holder has it. A lock file that cannot be opened leaves
    /// the lock not held; the caller goes on without it.
    explicit FileLock(std::string const& path, std::function<void()> const& waiting = {});
    ~FileLock();
    FileLock(FileLock const&) = delete;
    FileLock& operator=(FileLock const&) = delete;

    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};
