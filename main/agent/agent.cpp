#include "agent/agent.h"

#include "core/files.h"
#include "core/paths.h"

#include <mutex>
#include <nlohmann/json.hpp>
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

/// The configuration object to add the relay to: what is there when it is an
/// object, else a new one.
nlohmann::json configuration() {
    auto const content = Files::read(Paths::config());
    if (content) {
        auto parsed = nlohmann::json::parse(*content, nullptr, false);
        if (parsed.is_object()) {
            return parsed;
        }
    }
    return nlohmann::json::object();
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
    auto config = configuration();
    config["relay"] = relay;
    std::string text;
    try {
        text = config.dump();
    } catch (nlohmann::json::exception const&) {
        return false; // a relay that is not UTF-8 cannot be written as JSON
    }
    // The relay is a secret of this user's.
    if (Files::replace(Paths::config(), text, 0600) != 0) {
        return false;
    }
    JobDefinition const job{
        {Paths::helperExecutable(), Paths::agentScript(), "--tray", "--relay", relay}};
    if (!service().writeJob(job)) {
        return false;
    }
    return restart();
}

bool restart() {
    stop();
    for (int attempt = 0; attempt < ListAttempts; ++attempt) {
        if (!service().list().loaded) {
            break;
        }
        service().pause(ListPause);
    }
    return service().load();
}

void stop() {
    service().unload();
}

void start() {
    if (!service().list().loaded) {
        service().load();
    }
    service().start();
}

std::optional<int32_t> pid() {
    return service().list().pid;
}

bool startsThisApp() {
    auto const program = service().installedProgram();
    return program && *program == Paths::helperExecutable();
}

void uninstall() {
    stop();
    service().removeJob();
    Files::removeAll(Paths::agentDir());
    Files::removeAll(Paths::config());
    service().resetPermissions();
    Files::removeAll(Paths::desktopEntry());
    // Only a copy installed in an Applications folder removes itself; one
    // run from anywhere else (a download folder) is the user's to keep.
    auto const bundle = Paths::appBundle();
    if (bundle.ends_with(".app") && bundle.find("/Applications/") != std::string::npos) {
        Files::removeAll(bundle);
    }
}

} // namespace Agent
