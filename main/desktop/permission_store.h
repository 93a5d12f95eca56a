#pragma once

#include <string>
#include <vector>

/// The desktop's permission store, where the portal keeps what the user
/// let it remember (org.freedesktop.impl.portal.PermissionStore).
namespace PermissionStore {

/// The store's tables that hold screen-sharing grants by restore token.
inline constexpr char const* sharingTables[] = {"screencast", "remote-desktop"};

/// Deletes the store's entries for `tokens` on the bus at `address`: once
/// the tokens are gone from our file, nothing could restore them, but the
/// store would keep them for good. Waits a few seconds at most. True when
/// the store answered for each one (an entry it does not have counts), or
/// there was nothing to delete.
bool forget(std::string const& address, std::vector<std::string> const& tokens);

} // namespace PermissionStore
