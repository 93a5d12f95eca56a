#pragma once

#include "core/shell.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The environment block of the systemd user manager as
/// `systemctl show-environment` prints it: one NAME=value a line, and a value
/// with white space, quotes, shell characters or control characters in the
/// $'…' form of bash and other shells (backslash escapes, C style).
namespace ManagerEnvironment {

/// The value a printed one stands for: as printed, or decoded from $'…';
/// absent when it is no well-formed $'…' or holds a NUL, which no
/// environment can.
std::optional<std::string> value(std::string_view printed);

/// The variables of GraphicalSession::variables in a listing; a line whose
/// value cannot be read leaves its variable out.
Shell::Environment sessionVariables(std::string_view listing);

/// The same from the manager's environment block as its bus gives it: one
/// NAME=value entry each, values as they are.
Shell::Environment sessionVariables(std::vector<std::string> const& entries);

} // namespace ManagerEnvironment
