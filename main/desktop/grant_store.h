#pragma once

#include <optional>
#include <string>

/// What the desktop module remembers of the user's grant between runs: the
/// portal's restore tokens, in a file private to the user, and whether the
/// once-per-login question was already put in this login.
namespace GrantStore {

struct Grant {
    /// RemoteDesktop 2 and later: the one session with screen and control.
    std::optional<std::string> restoreToken;
    /// Older portals: the screen's own ScreenCast session.
    std::optional<std::string> screenToken;
    bool granted = false;
    /// The user allowed remote control when last asked. Files from before
    /// it was kept read as allowed: control was then asked at each login.
    bool control = false;
    bool operator==(Grant const&) const = default;
};

/// Absent when there is no file or it cannot be understood.
std::optional<Grant> read(std::string const& path);

/// Replaces the file at once, mode 0600; false when it could not be written.
bool write(std::string const& path, Grant const& grant);

/// Whether the mark exists: it lives in the runtime folder, which the
/// system empties at logout.
bool marked(std::string const& loginMark);
void mark(std::string const& loginMark);

} // namespace GrantStore
