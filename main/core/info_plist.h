#pragma once

#include <optional>
#include <string>

/// Reads one string value from an XML Info.plist. The executable must not pull
/// in a property-list library, and the bundles' Info.plist files are ones our
/// build writes, so a scan for `<key>K</key><string>V</string>` is enough.
namespace InfoPlist {

std::optional<std::string> string(std::string const& plistPath, std::string const& key);

} // namespace InfoPlist
