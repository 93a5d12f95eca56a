#include "agent/agent.h"

#include "core/clock.h"
#include "core/file_lock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/relay_config.h"
#include "core/utf8.h"
#include "relocation/relocator.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace Agent {
namespace {

constexpr int ListAttempts = 20;
constexpr auto ListPause = std::chrono::microseconds(250'000);
constexpr size_t RelayLimit = 4096;

std::mutex serviceLock;
std::unique_ptr<LaunchService>& current() {
    static std::unique_ptr<LaunchService> instance = LaunchService::platform();
    return instance;
}

/// Whether there is a product to run: removal takes the agent folder away.
/// Asked under the control lock, so that work finishing after a removal (a
/// late lookup answer, an automatic re-install, a start) writes nothing.
bool installed() {
    return ::access(Paths::agentDir().c_str(), F_OK) == 0;
}

/// What the job runs. The helper takes the relay from the configuration.
JobDefinition job() {
    return {{Paths::helperExecutable(), Paths::agentScript(), "--tray"}};
}

/// Changes of the job from any process of this user take turns: a link
/// racing a removal would otherwise leave a job running whose file is gone.
struct ControlLock {
    ControlLock() : lock(Paths::controlLock()) {
        // A process killed while writing leaves its temporary file behind.
        Files::removeLeftovers(Paths::config());
    }
    FileLock lock;
};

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

bool usableRelay(std::string const& relay) {
    if (relay.empty() || relay.size() > RelayLimit || !Utf8::valid(relay)) {
        return false;
    }
    return std::none_of(relay.begin(), relay.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool install(std::string const& relay) {
    // Checked before anything on disk changes: a relay the job cannot carry
    // must not replace a working one.
    if (!usableRelay(relay)) {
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
        installed->front() != current.programArguments.front() ||
        *installed == current.programArguments) {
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
    if (!service().list().loaded) {
        service().load();
    }
    service().start();
}

std::optional<int32_t> pid() {
    return service().list().pid;
}

bool startsThisApp() {
    auto const arguments = service().installedArguments();
    return arguments && !arguments->empty() && arguments->front() == Paths::helperExecutable();
}

std::optional<double> jobAge() {
    struct stat info {};
    if (::stat(service().jobFile().c_str(), &info) != 0) {
        return std::nullopt;
    }
    return Clock::wall() - (static_cast<double>(info.st_mtim.tv_sec) +
                            static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

void uninstall() {
    // An install run in flight would write into what is deleted here: it
    // finishes first. Its lock is taken before the control lock, in the order
    // an install run takes them (it stops the job while it holds its own).
    FileLock const installRun(Paths::installLock());
    ControlLock const held;
    service().unload();
    service().removeJob();
    Files::removeAll(Paths::agentDir());
    Files::removeAll(Paths::config());
    // Whatever the agent printed, the relay included. The control lock
    // beside it stays: another process may be opening it right now.
    Files::removeAll(Paths::log());
    service().resetPermissions();
    Relocator::forget();
    // Only a copy installed in an Applications folder removes itself; one
    // run from anywhere else (a download folder) is the user's to keep.
    auto const bundle = Paths::appBundle();
    if (Relocator::inApplications(bundle)) {
        Files::removeAll(bundle);
    }
}

} // namespace Agent
