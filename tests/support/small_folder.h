#pragma once

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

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

/// A folder whose contents lie on the lower, read-only layer of an overlay,
/// as on a live system or in a container image: the files can be changed,
/// but a folder of the lower layer cannot be renamed (EXDEV). Mounted like
/// SmallFolder, in a mount namespace of this process's own; `lower` holds
/// what the folder shows, `scratch` takes the overlay's own folders.
class LayeredFolder {
  public:
    LayeredFolder(std::string path, std::string const& lower, std::string const& scratch)
        : path_(std::move(path)) {
        auto const upper = scratch + "/upper";
        auto const work = scratch + "/work";
        auto const options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
        if (::mkdir(upper.c_str(), 0700) != 0 || ::mkdir(work.c_str(), 0700) != 0 ||
            ::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("overlay", path_.c_str(), "overlay", 0, options.c_str()) != 0) {
            reason_ = std::string("an overlay cannot be mounted here: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~LayeredFolder() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    LayeredFolder(LayeredFolder const&) = delete;
    LayeredFolder& operator=(LayeredFolder const&) = delete;

    std::string const& reason() const { return reason_; }

  private:
    std::string path_;
    std::string reason_;
    bool mounted_ = false;
};

} // namespace Support
