#pragma once

#include <optional>
#include <string>
#include <vector>

/// Facts about the application bundle this process was started from, and the
/// platform's way of starting another bundle.
///
/// The place is learned once, at the first call (the entry point makes it at
/// once), and kept: the kernel's view of a running executable follows its
/// folder when an update renames that folder aside, and a process that
/// followed it would act on a copy on its way out.
namespace Bundle {

/// The bundle's folder as started; where the executable sits outside any
/// bundle, the folder that holds it.
std::string path();

/// The executable's path as started, absent when the platform cannot tell.
std::optional<std::string> executable();

/// The bundle's identifier as started; absent outside a bundle or when its
/// Info.plist names none.
std::optional<std::string> identifier();

/// Whether the file this process runs still stands where it was started
/// from: false once its copy was moved aside, replaced or deleted. Where the
/// platform cannot tell, true.
bool inPlace();

/// Whether nothing stands any more where this process's file was started
/// from: its copy was deleted or moved away, and no other took its place.
bool gone();

/// Whether process `pid` runs the very file that stands at `path` now: false
/// for a process of a copy that an update replaced. Absent where the
/// platform cannot tell.
std::optional<bool> runsFileAt(int pid, std::string const& path);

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
