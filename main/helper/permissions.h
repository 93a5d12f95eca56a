#pragma once

#include "core/shell.h"
#include "desktop/desktop_module.h"

#include <cstdint>
#include <optional>
#include <string>

/// Screen Recording ("screen") and Accessibility ("input") of the helper
/// application: probed in a fresh helper process, reported by the supervisor
/// through the status file, granted by the user in the system settings.
namespace Permissions {

/// On Wayland the desktop's portal grants both at once, when the user
/// answers its question; the supervisor reports what became of it.
using PortalAnswer = DesktopModule::Answer;

struct PortalReport {
    PortalAnswer answer = PortalAnswer::none;
    uint32_t asks = 0;              ///< questions finished since the supervisor started
    bool controlOffered = false;    ///< the desktop offers remote control at all
    bool controlRemembered = false; ///< control comes back with the screen after a login
    bool controlElsewhere = false;  ///< control was allowed on another monitor, and let go
    bool operator==(PortalReport const&) const = default;
};

struct State {
    bool screen = false;
    bool input = false;
    /// Present when the supervisor runs in a Wayland session.
    std::optional<PortalReport> portal;
    bool operator==(State const&) const = default;
};

/// Prints "screen=N input=N" for this process and ends it with status 0.
[[noreturn]] void printAndExit();

/// What this very process is granted, from the platform.
State current();

/// Runs the helper with --ov-permissions and reads its line.
State probe();
/// The same in a given environment: the supervisor's view of the desktop
/// session can be newer than its own environment.
State probe(Shell::Environment const& environment);

/// The flags a probe's output carries; anything else reads as not granted.
State fromOutput(std::string const& output);

/// What the supervisor with process id `job` last wrote to the status file,
/// trusted only while it is under 150 seconds old.
State reported(std::optional<int32_t> job);

/// Whether the supervisor with process id `job` has a report under 150
/// seconds old: without one, reported() says nothing of the present.
bool hasFreshReport(std::optional<int32_t> job);

/// reported() over a given file and clock.
State readStatus(std::string const& statusPath, std::optional<int32_t> job, double now);

/// The agent's relay connection as the supervisor reports it in the status
/// file, beside the permissions.
enum class RelayReport {
    unknown,     ///< no fresh report of `job`, or it cannot tell
    up,          ///< a child runs and its last relay word was "relay up"
    down,        ///< no child runs, or it has not said "relay up" since it started
    unpublished, ///< a fresh report of a supervisor that predates the relay state
};

/// What the supervisor with process id `job` last reported of the relay,
/// trusted on the same terms as reported().
RelayReport reportedRelay(std::optional<int32_t> job);

/// reportedRelay() over a given file and clock.
RelayReport readRelay(std::string const& statusPath, std::optional<int32_t> job, double now);

void openScreenSettings();
void openInputSettings();

/// Opens a URL in the desktop's handler; silent when it is no URL or fails.
void open(std::string const& url);

} // namespace Permissions
