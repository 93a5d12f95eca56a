#pragma once

#include "core/shell.h"
#include "support/process.h"
#include "support/sandbox.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace Support {

/// A private systemd user manager for one test, with the given home.
/// `reason()` says why it could not start, for skipping where it cannot run.
class UserManager {
  public:
    UserManager(Sandbox const& sandbox, std::string const& home) : runtime_(sandbox / "runtime") {
        std::filesystem::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        if (!std::filesystem::exists("/lib/systemd/systemd")) {
            reason_ = "systemd is not installed";
            return;
        }
        // systemd --user insists on a system booted with systemd; a container
        // without one can still run a private user manager.
        std::error_code ignored;
        std::filesystem::create_directories("/run/systemd/system", ignored);
        auto env = environment();
        env["HOME"] = home;
        env["XDG_RUNTIME_DIR"] = runtime_;
        env.erase("DBUS_SESSION_BUS_ADDRESS");
        // A login's manager starts before the desktop has said which display
        // is its own; whoever needs one imports it.
        for (auto const* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
            env.erase(name);
        }
        // A cgroup of its own, as a desktop session's user manager has: without
        // one, systemd never hears that a stopped job's cgroup emptied and
        // waits out the stop time-out whenever a child outlives the main process.
        // It ends with the test, even a killed one, and stops its units then.
        cgroup_ = ownCgroup(sandbox);
        std::string const enter =
            cgroup_.empty() ? "" : "echo $$ > " + cgroup_ + "/cgroup.procs 2>/dev/null; ";
        manager_.emplace("/bin/sh",
                         std::vector<std::string>{
                             "-c", enter + "exec /usr/bin/setsid /usr/bin/setpriv --pdeathsig TERM "
                                           "/lib/systemd/systemd --user"},
                         env, sandbox / "systemd.log");
        bool const up = waitFor([&] {
            return !manager_->running() ||
                   Shell::run("/usr/bin/systemctl", {"--user", "is-system-running"},
                              managerEnvironment())
                           .output.find_first_of("rd") == 0;
        });
        if (!up || !manager_->running()) {
            reason_ = "the private user manager did not start";
        }
    }
    ~UserManager() {
        if (manager_ && manager_->running()) {
            manager_->signal(SIGTERM);
            manager_->wait(std::chrono::seconds(10));
        }
        if (!cgroup_.empty()) {
            removeCgroup(cgroup_);
        }
    }

    std::string const& reason() const { return reason_; }
    std::string const& runtimeDir() const { return runtime_; }
    /// The manager's own process, for a test that stops it for a while.
    pid_t pid() const { return manager_ ? manager_->pid() : -1; }

    /// Ours, with systemctl --user pointed at this manager.
    std::map<std::string, std::string> managerEnvironment() const {
        auto env = environment();
        env["XDG_RUNTIME_DIR"] = runtime_;
        env.erase("DBUS_SESSION_BUS_ADDRESS");
        return env;
    }

  private:
    /// A new cgroup in the unified hierarchy where we may make one; "" elsewhere.
    static std::string ownCgroup(Sandbox const& sandbox) {
        for (auto const* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
            if (!std::filesystem::exists(std::string(root) + "/cgroup.procs")) {
                continue;
            }
            auto const name = std::string(root) + "/orlavisto-test-" +
                              std::filesystem::path(sandbox.path()).filename().string();
            std::error_code failed;
            if (std::filesystem::create_directory(name, failed) && !failed) {
                return name;
            }
        }
        return {};
    }

    static void removeCgroup(std::string const& path) {
        // Children first; cgroup folders go with rmdir only, one at a time.
        std::vector<std::string> folders;
        std::error_code ignored;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(path, ignored)) {
            if (entry.is_directory(ignored)) {
                folders.push_back(entry.path());
            }
        }
        std::sort(folders.rbegin(), folders.rend());
        for (auto const& folder : folders) {
            ::rmdir(folder.c_str());
        }
        ::rmdir(path.c_str());
    }

    std::string cgroup_;
    std::string runtime_;
    std::optional<Process> manager_;
    std::string reason_;
};

} // namespace Support
