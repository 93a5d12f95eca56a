#pragma once

#include <functional>
#include <string>
#include <vector>

/// Moves the running application into an Applications folder and starts the
/// copy there. Called once at launch by the setup role, before its window.
namespace Relocator {

/// The places a copy belongs, in the order they are tried: the system's
/// Applications folder, then the user's. OV_SYSTEM_APPLICATIONS and
/// OV_USER_APPLICATIONS name other folders, for tests and the demo.
std::vector<std::string> targets();

/// A path as compared: absolute, symbolic links resolved, in lower case.
std::string comparisonForm(std::string const& path);

/// Whether `bundle` is a copy in an Applications folder: at one of the
/// targets, or (as macOS users keep apps) anywhere under a folder named
/// Applications.
bool inApplications(std::string const& bundle);

/// Copies the running bundle to the first target that takes it, replacing an
/// older copy, starts the copy (with --ov-updated when it replaced one) and
/// ends the process with status 0. Returns when the bundle is in place
/// already, is no bundle, or no target could be written. When it replaced a
/// copy, `makeWay` runs before the new copy starts: a window of the old one
/// that is still open must give way to it.
void moveToApplicationsIfNeeded(std::function<void()> const& makeWay = {});

/// Whether two bundles hold the same files with the same contents.
bool sameBundle(std::string const& bundle, std::string const& other);

/// Copies `bundle` to `target` through a hidden staging copy beside it;
/// answers whether it got there and whether it replaced an older copy.
struct Moved {
    bool done = false;
    bool replaced = false;
};
Moved copyInto(std::string const& bundle, std::string const& target);

// What the platform does around a move.

/// The system's Applications folder.
std::string systemApplications();
/// Swaps what stands at the two paths in one step; false where the file
/// system cannot, and then nothing changed.
bool exchange(std::string const& one, std::string const& other);
/// Lets the platform trust a copy it downloaded (macOS: the quarantine).
void clearQuarantine(std::string const& staging);
/// Starts the copy at `target` on its own.
void start(std::string const& target, bool updated);
/// Makes the copy at `target` known to the desktop (Linux: the desktop entry
/// and icon in the user's data folder).
void announce(std::string const& target);
/// Undoes announce(); used by removal.
void forget();

/// Whether a desktop entry can start `executable` from the desktop's menus.
/// An entry is UTF-8 text of lines; and GLib looks the program up before
/// expanding "%%", so a path with "%" would hide the app from its menus.
bool entryWorks(std::string const& executable);

/// The desktop entry for an executable, from the bundle's template.
std::string desktopEntry(std::string const& entryTemplate, std::string const& executable);

} // namespace Relocator
