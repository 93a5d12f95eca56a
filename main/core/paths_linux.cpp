// Per-user places that only this platform's service manager knows.

#include "core/paths.h"

#include <cstdlib>
#include <unistd.h>

namespace Paths {

/// The user manager's runtime folder (`%t` in a user unit): mode 0700 and
/// emptied at the end of the user's last session. systemd makes it
/// /run/user/UID where the session did not say otherwise.
std::string runtimeFolder() {
    char const* value = std::getenv("XDG_RUNTIME_DIR");
    if (value != nullptr && *value == '/') {
        return value;
    }
    return "/run/user/" + std::to_string(::getuid());
}

std::string log() {
    return runtimeFolder() + "/orlavisto-agent.log";
}

std::string controlLock() {
    return runtimeFolder() + "/orlavisto-agent.lock";
}

std::string portalLoginMark() {
    return runtimeFolder() + "/orlavisto-portal-asked";
}

std::string moveLock() {
    return runtimeFolder() + "/orlavisto-move.lock";
}

} // namespace Paths
