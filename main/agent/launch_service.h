#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/// What the service manager is asked to run: the helper job.
struct JobDefinition {
    /// helper, agent script, "--tray". The relay is not among them: a
    /// command line is readable by every local user, so the helper reads the
    /// relay from the private configuration instead.
    std::vector<std::string> programArguments;
};

/// The service manager behind Agent: launchd through launchctl on macOS, the
/// systemd user manager on Linux. Every call blocks until the tool has ended
/// and swallows its failures; results say only what the Agent logic needs.
class LaunchService {
  public:
    virtual ~LaunchService() = default;

    struct Listing {
        bool loaded = false;
        std::optional<int32_t> pid; ///< present while the job's process runs
        /// False when the service manager could not be asked or did not
        /// answer: then the job's state is unknown, and `loaded` and `pid`
        /// say nothing about it.
        bool answered = true;
    };

    virtual Listing list() = 0;                          ///< "list"
    virtual void unload() = 0;                           ///< "bootout"
    virtual bool load() = 0;                             ///< "bootstrap"; true on success
    virtual void start() = 0;                            ///< "kickstart"
    virtual void resetPermissions() = 0;                 ///< "tccutil reset"
    virtual bool writeJob(JobDefinition const& job) = 0; ///< the job file, atomically
    /// The installed job's program arguments; absent without a readable job.
    virtual std::optional<std::vector<std::string>> installedArguments() = 0;
    /// Whether the installed job file is the one writeJob(job) would write
    /// now; a job of an earlier version may differ in more than its arguments.
    virtual bool jobIsCurrent(JobDefinition const& job) {
        return installedArguments() == job.programArguments;
    }
    /// Deletes the job file, so that the job no longer starts at login;
    /// true when the service manager took note of that too.
    virtual bool removeJob() = 0;
    virtual std::string jobFile() const = 0; ///< where the job file lies
    /// Whether the service manager answers at all: a listing that says "not
    /// loaded" means nothing from one that cannot be asked.
    bool reachable() { return list().answered; }

    /// The wait between two looks at a job that is going away.
    virtual void pause(std::chrono::microseconds duration) {
        std::this_thread::sleep_for(duration);
    }

    /// The service manager of this platform.
    static std::unique_ptr<LaunchService> platform();
};
