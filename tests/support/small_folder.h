#pragma once

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace Support {

/// A folder that holds only `size` (a tmpfs option, "12m"), as a runtime
/// folder of a small machine does. The memory file system is mounted in a
/// mount namespace of this test process's own, which its children share and
/// nobody else sees. `reason()` says why it could not be made.
class SmallFolder {
  public:
    SmallFolder(std::string path, std::string const& size) : path_(std::move(path)) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    ("size=" + size + ",mode=700").c_str()) != 0) {
            reason_ = std::string("a small folder cannot be mounted here: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallFolder() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    SmallFolder(SmallFolder const&) = delete;
    SmallFolder& operator=(SmallFolder const&) = delete;

    std::string const& reason() const { return reason_; }

  private:
    std::string path_;
    std::string reason_;
    bool mounted_ = false;
};

} // namespace Support
