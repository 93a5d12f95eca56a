// Per-user places on macOS.

#include "core/paths.h"

#include <cstdlib>

namespace Paths {

std::string log() {
    return "/tmp/orlavisto-agent.log";
}

/// TMPDIR is the user's own temporary folder under /var/folders.
std::string runtimeFolder() {
    char const* value = std::getenv("TMPDIR");
    return value != nullptr && *value == '/' ? value : agentDir();
}

std::string controlLock() {
    return runtimeFolder() + "/" + label + ".lock";
}

std::string portalLoginMark() {
    return runtimeFolder() + "/com.orlavisto.portal-asked";
}

std::string moveLock() {
    return runtimeFolder() + "/com.orlavisto.move.lock";
}

} // namespace Paths
