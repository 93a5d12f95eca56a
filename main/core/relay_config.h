#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

/// The relay configuration file (Paths::config()): a JSON object whose
/// "relay" the setup writes and both roles read. The relay is a secret of
/// the user's, so it travels through this private file and never through a
/// command line, which every local user can read.
namespace RelayConfig {

/// The file's object; an empty one when it is missing, unreadable or holds
/// anything but an object.
nlohmann::json read();

/// The saved relay: a non-empty string under "relay", else absent.
std::optional<std::string> relay();

} // namespace RelayConfig
