#include "helper/user_session.h"

#include "helper/manager_environment.h"
#include "helper/user_manager_bus.h"

#include <cstdlib>

namespace UserSession {
namespace {

using namespace std::chrono_literals;

/// An answer takes a few milliseconds; a manager that is stopped or stuck
/// would hold the caller for minutes. The whole question, bus and fallback
/// together, ends within this.
constexpr std::chrono::milliseconds TimeLimit = 3s;
/// The bus's share of it, so that a bus that hangs leaves time to ask with
/// systemctl.
constexpr std::chrono::milliseconds BusLimit = 2s;

} // namespace

std::optional<Shell::Environment> variablesFrom(Sources const& sources) {
    auto const started = std::chrono::steady_clock::now();
    std::string runtimeDir = sources.runtimeDir;
    if (runtimeDir.empty()) {
        char const* own = std::getenv("XDG_RUNTIME_DIR");
        runtimeDir = own != nullptr ? own : "";
    }
    // Asked every few seconds: over a kept connection this starts no process.
    if (auto const entries =
            UserManagerBus::environment(runtimeDir, BusLimit, sources.busLibrary)) {
        return ManagerEnvironment::sessionVariables(*entries);
    }
    auto const left = TimeLimit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started);
    if (left <= 0ms) {
        return std::nullopt;
    }
    std::optional<Shell::Environment> environment;
    if (!sources.runtimeDir.empty()) {
        environment = Shell::environment();
        (*environment)["XDG_RUNTIME_DIR"] = sources.runtimeDir;
    }
    auto const result =
        Shell::run(sources.systemctl, {"--user", "show-environment"}, environment, left);
    if (result.status != 0 || result.timedOut) {
        return std::nullopt;
    }
    return ManagerEnvironment::sessionVariables(result.output);
}

std::optional<Shell::Environment> variables() {
    return variablesFrom({});
}

} // namespace UserSession
