#pragma once

namespace Role {

inline constexpr const char* helperID = "com.orlavisto.helper";
inline constexpr const char* appID = "com.orlavisto.app";

/// Asks the platform afresh on every call: true when the running bundle's
/// identifier is exactly helperID.
bool isHelper();

} // namespace Role
