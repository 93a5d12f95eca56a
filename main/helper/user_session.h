#pragma once

#include "core/shell.h"

#include <optional>
#include <string>

/// The desktop session the helper's job belongs to, as the service manager
/// knows it now. launchd starts a user's agents inside the graphical session;
/// the systemd user manager starts with the login, before the desktop has
/// exported its display, and a running job never sees the desktop's later
/// `import-environment` unless it asks.
namespace UserSession {

/// Where the service manager is asked. The defaults are the user's own;
/// tests name other ones.
struct Sources {
    /// The user's runtime folder, which holds the manager's sockets; empty
    /// for $XDG_RUNTIME_DIR.
    std::string runtimeDir;
    /// The bus client, loaded on first use.
    std::string busLibrary = "libsystemd.so.0";
    /// What asks when the bus cannot be had.
    std::string systemctl = "/usr/bin/systemctl";
};

/// The variables of GraphicalSession::variables that the service manager
/// holds; absent when it cannot be asked.
std::optional<Shell::Environment> variables();
std::optional<Shell::Environment> variablesFrom(Sources const& sources);

} // namespace UserSession
