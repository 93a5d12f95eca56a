#pragma once

#include <string>

/// A module of the bundle (a library in Contents/Frameworks) that exports one
/// table of operations, whose first member is the version it was built as.
namespace BundleModule {

enum class Opened {
    loaded,
    missing,     ///< absent, or without its table
    otherVersion ///< from another version: an update replaced the bundle under us
};

struct Table {
    void const* operations = nullptr; ///< set only when loaded
    Opened opened = Opened::missing;
};

/// Opens `path` and finds its table `symbol`; `part` names it on stderr
/// ("network", "desktop"), where a failure is said once.
Table open(std::string const& path, char const* symbol, char const* part);

} // namespace BundleModule
