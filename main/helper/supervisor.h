#pragma once

#include "core/shell.h"
#include "helper/permissions.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/types.h>

/// The job's own process: keeps one agent child running by the restart rules,
/// watches the permissions and writes the status file.
namespace Supervisor {

/// What the main loop, the permission watcher and the SIGTERM handler share;
/// run() owns it. `lock` guards the rest. The SIGTERM handler reads `child`
/// without it, which is why `child` is a lock-free atomic word.
struct Shared {
    std::mutex lock;
    std::atomic<pid_t> child{0};
    bool childHasScreen = false;
    /// Set when the watcher stops the child to start it again at once: for a
    /// newly granted screen, or for a desktop session that appeared or changed.
    bool restartForPermission = false;
    /// The graphical session as last learned (the variables of
    /// GraphicalSession::variables that are set), and the one the running
    /// child was started with.
    Shell::Environment session;
    Shell::Environment childSession;
    /// The permissions last reported, which later reports of the child and
    /// of its relay state repeat.
    std::optional<Permissions::State> reported;
    /// Held while a report is made and written, so that the last file written
    /// carries the newest state of all.
    std::mutex reporting;
};

/// True in the job's own process: XPC_SERVICE_NAME is the job label and
/// OV_AGENT_CHILD is not set at all.
bool wanted();

/// Supervises until a clean end or SIGTERM; always ends the process with 0.
[[noreturn]] void run();

/// Starts one agent child in `session`, waits for it and answers its wait
/// status.
int spawnAgent(Shared& shared, Shell::Environment const& session);

/// Writes the status file; failures wait for the next report.
void report(Shared& shared, Permissions::State state);

/// Writes the status file again with the permissions last reported, for a
/// child that started or ended or a relay that came up or went down.
void republish(Shared& shared);

/// What the loop needs of the outside, so that its rules can be driven by a
/// test clock. run() uses realWorld().
struct World {
    std::function<double()> now; ///< seconds, for measuring how long a run lasted
    std::function<void(unsigned seconds)> sleep;
    std::function<std::optional<timespec>()> scriptTime;
    /// The desktop session's variables as the service manager holds them now;
    /// absent when it cannot be asked.
    std::function<std::optional<Shell::Environment>()> session;
    std::function<Permissions::State(Shell::Environment const& session)> probe;
    std::function<void(Permissions::State)> report;
    std::function<int(Shell::Environment const& session)> spawnAgent;
};

World realWorld(Shared& shared, std::string const& scriptPath);

/// Starts the child again and again by the restart rules; returns when a
/// child ended cleanly and the script was not replaced meanwhile.
void supervise(World const& world, Shared& shared);

/// What the permission watcher carries from one round to the next.
struct Watch {
    double nextProbe = 0; ///< World::now of the next probe that is due by the clock
    std::optional<Shell::Environment> probedIn; ///< the session of the last probe
};

/// One round of the permission watcher: a newly granted screen or a new
/// desktop session restarts the child. The session is asked every round; the
/// permissions are probed when it changed, and otherwise every 3 seconds, or
/// every 60 once both are granted. Answers how long to sleep before the next
/// round.
unsigned watch(World const& world, Shared& shared, Watch& last);

/// The back-off delay after an unclean end of a run that lasted `elapsed`
/// seconds; `counter` counts consecutive short runs.
unsigned backoff(int& counter, double elapsed);

} // namespace Supervisor
