#pragma once

namespace Role {

inline constexpr char const* helperID = "com.orlavisto.helper";
inline constexpr char const* appID = "com.orlavisto.app";

/// Asks the platform afresh on every call: true when the running bundle's
/// identifier is exactly helperID.
bool isHelper();

} // namespace Role
