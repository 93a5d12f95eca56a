#pragma once

#include "core/files.h"
#include "support/process.h"
#include "support/sandbox.h"

#include <string>

namespace Support {

/// A private D-Bus session bus for one test, so that single-instance checks
/// see only the test's own applications.
class SessionBus {
  public:
    explicit SessionBus(Sandbox const& sandbox) {
        auto const output = sandbox / "session-bus.address";
        daemon_.emplace("/usr/bin/dbus-daemon",
                        std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
                        environment(), output);
        waitFor([&] {
            address_ = Files::read(output).value_or("");
            return address_.find('\n') != std::string::npos || !daemon_->running();
        });
        address_ = address_.substr(0, address_.find('\n'));
    }
    ~SessionBus() {
        daemon_->signal(SIGTERM);
        daemon_->wait(std::chrono::seconds(5));
    }
    std::string const& address() const { return address_; }

  private:
    std::optional<Process> daemon_;
    std::string address_;
};

} // namespace Support
