#pragma once

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Support {

/// A session bus that accepts connections and never answers: the kernel
/// completes each connect from the listening socket's backlog, and nobody
/// reads what the client writes.
class StuckBus {
  public:
    explicit StuckBus(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        ::unlink(path_.c_str());
        ready_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 64) == 0;
    }
    ~StuckBus() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::unlink(path_.c_str());
    }
    StuckBus(StuckBus const&) = delete;
    StuckBus& operator=(StuckBus const&) = delete;

    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + path_; }

  private:
    std::string path_;
    int fd_ = -1;
    bool ready_ = false;
};

} // namespace Support
