// Removing the whole product: the job, the runtime and agent files, the
// relay, the log, the desktop entry and a copy in an Applications folder.

#include "agent/agent.h"

#include "agent/control_lock.h"
#include "core/file_lock.h"
#include "core/files.h"
#include "core/paths.h"
#include "helper/screen_access.h"
#include "relocation/relocator.h"

#include <cstdlib>
#include <unistd.h>

namespace Agent {
namespace {

bool exists(std::string const& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

/// Whether anything that a removal deletes is there. A job that runs on
/// without its file is asked of the service manager.
bool anythingInstalled() {
    for (auto const& path : {service().jobFile(), Paths::agentDir(), Paths::config(),
                             Paths::portalGrant(), Paths::log(), Paths::desktopEntry()}) {
        if (exists(path)) {
            return true;
        }
    }
    return Relocator::inApplications(Paths::appBundle());
}

} // namespace

Removal uninstall() {
    // An install run in flight would write into what is deleted here: it
    // finishes first. Its lock is taken before the control lock, in the order
    // an install run takes them (it stops the job while it holds its own).
    FileLock const installRun(Paths::installLock());
    ControlLock const held;
    if (!anythingInstalled()) {
        auto const job = service().list();
        if (job.answered && !job.loaded) {
            return Removal::nothingInstalled;
        }
    }
    service().unload();
    // A job that may still run keeps its files: taken from under it, it
    // would fail on and on, and nothing would be left to stop it by. Without
    // a job file there is no job of ours to stop.
    bool const jobFile = exists(service().jobFile());
    auto const job = service().list();
    if (job.loaded || (jobFile && !job.answered)) {
        return Removal::refused;
    }
    // Without a job file the manager has nothing of ours to let go of, and
    // says so as a failure.
    bool const forgotten = service().removeJob() || !jobFile;
    if (!forgotten && exists(service().jobFile())) {
        return Removal::stillEnabled;
    }
    Files::removeAll(Paths::agentDir());
    Files::removeAll(Paths::config());
    // The desktop would otherwise share the screen with a later install
    // without asking: what it remembers goes first, while the file still
    // names it, then the file and this login's mark.
    char const* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ScreenAccess::forget(ScreenAccess::busAddress(bus != nullptr ? bus : ""));
    Files::removeAll(Paths::portalGrant());
    Files::removeLeftovers(Paths::portalGrant());
    Files::removeAll(Paths::portalLoginMark());
    // Whatever the agent printed, the relay included, and the copies of its
    // tail that earlier versions' cuts left when the job stopped in the
    // middle of one. The control lock beside it stays: another process may
    // be opening it right now.
    Files::removeAll(Paths::log());
    Files::removeLeftovers(Paths::log());
    service().resetPermissions();
    Relocator::forget();
    // Only a copy installed in an Applications folder removes itself; one
    // run from anywhere else (a download folder) is the user's to keep.
    auto const bundle = Paths::appBundle();
    if (Relocator::inApplications(bundle)) {
        Files::removeAll(bundle);
    }
    return forgotten ? Removal::removed : Removal::stillListed;
}

} // namespace Agent
