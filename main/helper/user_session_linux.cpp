#include "helper/user_session.h"

#include "helper/manager_environment.h"

namespace UserSession {
namespace {

/// One show-environment takes a few milliseconds; a manager that is stopped
/// or stuck would hold the caller for minutes.
constexpr std::chrono::seconds TimeLimit{3};

} // namespace

std::optional<Shell::Environment> variables() {
    auto const result =
        Shell::run("/usr/bin/systemctl", {"--user", "show-environment"}, std::nullopt, TimeLimit);
    if (result.status != 0 || result.timedOut) {
        return std::nullopt;
    }
    return ManagerEnvironment::sessionVariables(result.output);
}

} // namespace UserSession
