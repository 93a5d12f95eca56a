#pragma once

#include "core/shell.h"

#include <cstdint>
#include <optional>
#include <string>

/// Screen Recording ("screen") and Accessibility ("input") of the helper
/// application: probed in a fresh helper process, reported by the supervisor
/// through the status file, granted by the user in the system settings.
namespace Permissions {

struct State {
    bool screen = false;
    bool input = false;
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

/// reported() over a given file and clock.
State readStatus(std::string const& statusPath, std::optional<int32_t> job, double now);

void openScreenSettings();
void openInputSettings();

/// Opens a URL in the desktop's handler; silent when it is no URL or fails.
void open(std::string const& url);

} // namespace Permissions
