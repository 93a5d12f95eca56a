// Per-user places on macOS.

#include "core/paths.h"

#include <cstdlib>

namespace Paths {

std::string log() {
    return "/tmp/orlavisto-agent.log";
}

std::string controlLock() {
    // TMPDIR is the user's own temporary folder under /var/folders.
    char const* value = std::getenv("TMPDIR");
    std::string const folder = value != nullptr && *value == '/' ? value : agentDir();
    return folder + "/" + label + ".lock";
}

} // namespace Paths
