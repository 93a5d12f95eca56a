#pragma once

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

/// Guards the three values below. The SIGTERM handler reads `child` without
/// it, which is why `child` is a lock-free atomic word.
extern std::mutex lock;
extern std::atomic<pid_t> child;
extern bool childHasScreen;
extern bool restartForPermission;

/// True in the job's own process: XPC_SERVICE_NAME is the job label and
/// OV_AGENT_CHILD is not set at all.
bool wanted();

/// Supervises until a clean end or SIGTERM; always ends the process with 0.
[[noreturn]] void run();

/// Starts one agent child, waits for it and answers its wait status.
int spawnAgent();

/// Writes the status file; failures wait for the next report.
void report(Permissions::State state);

/// What the loop needs of the outside, so that its rules can be driven by a
/// test clock. run() uses realWorld().
struct World {
    std::function<double()> now; ///< seconds, for measuring how long a run lasted
    std::function<void(unsigned seconds)> sleep;
    std::function<std::optional<timespec>()> scriptTime;
    std::function<Permissions::State()> probe;
    std::function<void(Permissions::State)> report;
    std::function<int()> spawnAgent;
};

World realWorld(std::string const& scriptPath);

/// Starts the child again and again by the restart rules; returns when a
/// child ended cleanly and the script was not replaced meanwhile.
void supervise(World const& world);

/// One round of the permission watcher; answers how long to sleep before the
/// next.
unsigned watch(World const& world);

/// The back-off delay after an unclean end of a run that lasted `elapsed`
/// seconds; `counter` counts consecutive short runs.
unsigned backoff(int& counter, double elapsed);

} // namespace Supervisor
