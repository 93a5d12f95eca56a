#pragma once

#include "support/process.h"
#include "support/sandbox.h"

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace Support {

/// A display number no server uses now, and that no other test process
/// takes until this one ends: two tests that looked at the same moment
/// would otherwise both find it free. The number is held with a lock on a
/// file of its own, which ends with the process however it ends. -1 when
/// no number could be held.
inline int freeDisplay() {
    for (int number = 90 + ::getpid() % 300; number < 2000; ++number) {
        auto const n = std::to_string(number);
        int const held =
            ::open(("/tmp/.ov-tests-display-" + n).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (held < 0) {
            continue;
        }
        if (::flock(held, LOCK_EX | LOCK_NB) == 0 &&
            !std::filesystem::exists("/tmp/.X11-unix/X" + n) &&
            !std::filesystem::exists("/tmp/.X" + n + "-lock")) {
            return number; // the descriptor stays open: the lock with it
        }
        ::close(held);
    }
    return -1;
}

/// A real X server for the permission probe. -noreset keeps it cheap to
/// probe once the last client has left.
class Xvfb {
  public:
    explicit Xvfb(int display, std::vector<std::string> extra = {},
                  std::string const& screen = "320x200x24")
        : display_(display) {
        std::vector<std::string> arguments{
            ":" + std::to_string(display), "-noreset", "-nolisten", "tcp", "-screen", "0", screen};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_.emplace("/usr/bin/Xvfb", arguments, environment());
        ready_ =
            waitFor([&] {
                return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display_)) ||
                       !server_->running();
            }) &&
            server_->running();
    }
    ~Xvfb() {
        server_->signal(SIGTERM);
        server_->wait(std::chrono::seconds(5));
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return server_->pid(); }
    std::string name() const { return ":" + std::to_string(display_); }

  private:
    int display_;
    std::optional<Process> server_;
    bool ready_ = false;
};

} // namespace Support
