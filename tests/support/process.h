/*
 * Starts a program through posix_spawn with a complete environment of its own and tracks it until
 * its exit has been collected. The constructor records the pid, signal() only delivers a signal,
 * and wait() polls for the exit status that running() goes by. A graceful stop is therefore
 * signal() followed by wait(); a child whose exit was not collected by then gets SIGKILL in the
 * destructor.
 */
#pragma once

#include "core/shell.h"

#include <chrono>
#include <fcntl.h>
#include <map>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Support {

/// Our environment as a map, to change a few entries and pass it on whole.
inline std::map<std::string, std::string> environment() {
    return Shell::environment();
}

/// A child process the test starts, watches and ends; killed if still running
/// when the test is done with it.
class Process {
  public:
    Process(std::string const& program, std::vector<std::string> const& arguments,
            std::map<std::string, std::string> const& env,
            std::string const& output = "/dev/null") {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> envp;
        for (auto const& [name, value] : env) {
            envp.push_back(name + "=" + value);
        }
        // The pointers lead into the strings themselves, so both vectors must stay unchanged until
        // the spawn; the null at the end marks where each list stops.
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> out;
            for (auto& text : texts) {
                out.push_back(text.data());
            }
            out.push_back(nullptr);
            return out;
        };
        auto argp = pointers(argv);
        auto envpp = pointers(envp);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        // Comes after the open of descriptor 1, so errors land in the same file as the output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argp.data(), envpp.data()) !=
            0) {
            // Without a pid, running() is false and wait() returns empty at once.
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            // Reaps the killed child, so that no zombie stays behind.
            wait(std::chrono::seconds(5));
        }
    }
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }
    void signal(int number) const { ::kill(pid_, number); }

    /// The wait status once the process has ended within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            int status = 0;
            // WNOHANG yields 0 while the child lives. Asked before the deadline check, so even a
            // zero timeout polls once.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                break;
            }
            ::usleep(5000);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    // Set by wait() alone; later calls return it without another waitpid.
    std::optional<int> status_;
};

} // namespace Support
