#pragma once

#include <string>

/// Every file location the two roles share. Values built from the home folder
/// are fixed at first use (a later change of HOME has no effect); the bundle
/// paths are those of the place this process was started from (Bundle).
namespace Paths {

std::string const& home();
std::string const& agentDir();
std::string const& agentScript();
std::string const& actions();
std::string const& status();
std::string const& runtimeDir();
std::string const& pythonHome();
std::string const& pythonBin();
std::string const& libPython();
std::string const& ready();
std::string const& config();
/// The desktop's restore tokens for the screen and the control it granted,
/// beside the relay's settings and as private (0600).
std::string const& portalGrant();
std::string const& plist();
/// The systemd user unit that stands where launchd's property list would.
std::string const& unit();

/// Where a moved copy announces itself to the desktop (Linux only): the
/// desktop entry and the application icon in the user's data folder.
std::string const& desktopEntry();
std::string const& desktopIcon();

inline constexpr char const* label = "com.orlavisto.agent";

/// The job's log. On Linux it lies in the user manager's runtime folder
/// (`%t` in the unit), private to the user; on macOS it is the fixed file in
/// /tmp that the launch agent names.
std::string log();

/// Held while the job and its files change, so that a link, a removal and a
/// start from different processes take turns. It lies outside everything
/// that removal deletes, so it keeps working across a removal.
std::string controlLock();

/// Held while a copy moves itself into an Applications folder, so that two
/// copies opened at once take turns.
std::string moveLock();

/// The user's runtime folder: private to the user and emptied at logout. On
/// Linux the service manager's (`%t` in a user unit, XDG_RUNTIME_DIR, else
/// /run/user/UID as systemd makes it), on macOS the user's TMPDIR.
std::string runtimeFolder();

/// Present once the question for remote control was put in this login; it
/// lies in the runtime folder, which the system empties at logout.
std::string portalLoginMark();

/// Held for a whole install run: one installation at a time per home folder.
std::string const& installLock();

std::string appBundle();
std::string helperExecutable();

} // namespace Paths
