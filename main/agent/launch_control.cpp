// The helper job under the service manager: writing it, loading, starting,
// stopping and restarting it, and what the setup asks of it.

#include "agent/agent.h"

#include "agent/control_lock.h"
#include "core/bundle.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/relay_config.h"
#include "relocation/relocator.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace Agent {
namespace {

constexpr int ListAttempts = 20;
constexpr auto ListPause = std::chrono::microseconds(250'000);

std::mutex serviceLock;
std::unique_ptr<LaunchService>& current() {
    static std::unique_ptr<LaunchService> instance = LaunchService::platform();
    return instance;
}

/// What the job runs. The helper takes the relay from the configuration.
JobDefinition job() {
    return {{Paths::helperExecutable(), Paths::agentScript(), "--tray"}};
}

/// Whether a job may name this copy's helper: the copy still stands where
/// it was started from and its helper is there to run. A window left open
/// while an update renamed its copy aside would otherwise point the job at a
/// folder about to be deleted. Nor does a copy outside an Applications
/// folder take the job from one installed there (a download that could not
/// be put in place): the desktop's entry opens the installed one, and the
/// download folder gets cleaned.
bool helperInPlace() {
    return Bundle::inPlace() && ::access(Paths::helperExecutable().c_str(), X_OK) == 0 &&
           (Relocator::inApplications(Paths::appBundle()) || !Relocator::installedCopy());
}

bool restartHeld() {
    service().unload();
    for (int attempt = 0; attempt < ListAttempts; ++attempt) {
        if (!service().list().loaded) {
            break;
        }
        service().pause(ListPause);
    }
    return service().load();
}

} // namespace

LaunchService& service() {
    std::lock_guard guard(serviceLock);
    return *current();
}

void useService(std::unique_ptr<LaunchService> replacement) {
    std::lock_guard guard(serviceLock);
    current() = std::move(replacement);
}

std::string domain() {
    return "gui/" + std::to_string(::getuid());
}

bool install(std::string const& relay) {
    // Checked before anything on disk changes: a relay the job cannot carry,
    // or a helper that is not there, must not replace a working job.
    if (!usableRelay(relay) || !helperInPlace()) {
        return false;
    }
    ControlLock const held;
    if (!installed()) {
        return false;
    }
    auto config = RelayConfig::read();
    config["relay"] = relay;
    std::string text;
    try {
        text = config.dump();
    } catch (nlohmann::json::exception const&) {
        return false;
    }
    // The relay is a secret of this user's.
    if (Files::replace(Paths::config(), text, 0600) != 0) {
        return false;
    }
    // A job the service manager cannot hold is refused before the running one
    // is stopped, so a failed link leaves the earlier helper running.
    if (!service().writeJob(job())) {
        return false;
    }
    return restartHeld();
}

bool renewJob() {
    ControlLock const held;
    auto const installed = service().installedArguments();
    auto const current = job();
    if (!installed || installed->empty() ||
        installed->front() != current.programArguments.front() || !helperInPlace()) {
        return false;
    }
    // An update in place keeps the arguments, but an earlier version's unit
    // may still have the manager open the log at its path, where a FIFO
    // holds the job's start for ever.
    if (service().jobIsCurrent(current)) {
        return false;
    }
    return service().writeJob(current) && restartHeld();
}

bool restart() {
    ControlLock const held;
    return restartHeld();
}

void stop() {
    ControlLock const held;
    service().unload();
}

void start() {
    ControlLock const held;
    if (!installed()) {
        return;
    }
    auto const job = service().list();
    // A manager that does not answer would only be kept waiting on again.
    if (!job.answered) {
        return;
    }
    if (!job.loaded) {
        service().load();
    }
    service().start();
}

std::optional<int32_t> pid() {
    return service().list().pid;
}

LaunchService::Listing listing() {
    return service().list();
}

bool startsThisApp() {
    auto const arguments = service().installedArguments();
    return arguments && !arguments->empty() && arguments->front() == Paths::helperExecutable();
}

bool runsReplacedHelper() {
    auto const running = pid();
    if (!running || !startsThisApp()) {
        return false;
    }
    auto const same = Bundle::runsFileAt(*running, Paths::helperExecutable());
    return same.has_value() && !*same;
}

std::optional<double> jobAge() {
    struct stat info {};
    if (::stat(service().jobFile().c_str(), &info) != 0) {
        return std::nullopt;
    }
    return Clock::wall() - (static_cast<double>(info.st_mtim.tv_sec) +
                            static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

} // namespace Agent
