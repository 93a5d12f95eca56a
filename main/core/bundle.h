#pragma once

#include <optional>
#include <string>
#include <vector>

/// Facts about the application bundle this process was started from, and the
/// platform's way of starting another bundle.
namespace Bundle {

/// The running bundle's folder; where the executable sits outside any bundle,
/// the folder that holds it.
std::string path();

/// The running executable's path, absent when the platform cannot tell.
std::optional<std::string> executable();

/// The running bundle's identifier; absent outside a bundle or when its
/// Info.plist names none.
std::optional<std::string> identifier();

/// Starts the application bundle at `bundlePath` on its own, not as a child
/// that anyone waits for. Failures are silent.
void open(std::string const& bundlePath, std::vector<std::string> const& arguments);

/// File name of the setup module inside Contents/Frameworks.
char const* setupModuleName();

/// File name of the network module inside Contents/Frameworks, which the
/// setup module loads when it first needs the network.
char const* networkModuleName();

/// File name of the Python runtime's shared library inside its lib folder.
char const* pythonLibraryName();

} // namespace Bundle
