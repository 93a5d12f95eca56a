#pragma once

namespace Role {

inline constexpr char const* helperID = "com.orlavisto.helper";
inline constexpr char const* appID = "com.orlavisto.app";

/// True when the bundle this process was started from has exactly helperID
/// as its identifier. Decided once: a copy replaced or deleted under a
/// running helper does not turn it into the setup role.
bool isHelper();

} // namespace Role
