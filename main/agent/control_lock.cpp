#include "agent/control_lock.h"

#include "core/files.h"
#include "core/paths.h"

#include <unistd.h>

namespace Agent {

ControlLock::ControlLock() : lock_(Paths::controlLock()) {
    // A process killed while writing leaves its temporary file behind.
    Files::removeLeftovers(Paths::config());
}

bool installed() {
    return ::access(Paths::agentDir().c_str(), F_OK) == 0;
}

} // namespace Agent
