#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

/// The systemd user manager's environment block, asked over D-Bus on a
/// connection kept from one call to the next, so that a watcher asking every
/// few seconds starts no process. The bus client is libsystemd's sd-bus,
/// loaded on first use; the executable links none of it. The manager sends
/// no signal when its environment changes (the property is marked
/// EmitsChangedSignal=false, systemd 252), so it is read afresh each time.
namespace UserManagerBus {

inline constexpr char const* Library = "libsystemd.so.0";

/// The manager's `Environment` (NAME=value entries as the manager holds them,
/// nothing escaped), asked on the user's bus in `runtimeDir` or, where the
/// manager is not on it, on the manager's private socket there. Absent when
/// `library` cannot be loaded, neither socket answers, or the manager does
/// not answer within `limit`; the next call then connects afresh.
std::optional<std::vector<std::string>> environment(std::string const& runtimeDir,
                                                    std::chrono::milliseconds limit,
                                                    std::string const& library = Library);

} // namespace UserManagerBus
