// Per-user places on macOS.

#include "core/paths.h"

#include <cstdlib>

namespace Paths {

std::string log() {
    return "/tmp/orlavisto-agent.log";
}

namespace {

/// TMPDIR is the user's own temporary folder under /var/folders.
std::string userTemporaryDir() {
    char const* value = std::getenv("TMPDIR");
    return value != nullptr && *value == '/' ? value : agentDir();
}

} // namespace

std::string controlLock() {
    return userTemporaryDir() + "/" + label + ".lock";
}

std::string portalLoginMark() {
    return userTemporaryDir() + "/com.orlavisto.portal-asked";
}

std::string moveLock() {
    return userTemporaryDir() + "/com.orlavisto.move.lock";
}

} // namespace Paths
