#pragma once

#include "core/shell.h"

#include <optional>

/// The desktop session the helper's job belongs to, as the service manager
/// knows it now. launchd starts a user's agents inside the graphical session;
/// the systemd user manager starts with the login, before the desktop has
/// exported its display, and a running job never sees the desktop's later
/// `import-environment` unless it asks.
namespace UserSession {

/// The variables of GraphicalSession::variables that the service manager
/// holds; absent when it cannot be asked.
std::optional<Shell::Environment> variables();

} // namespace UserSession
