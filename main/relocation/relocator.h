#pragma once

#include <functional>
#include <optional>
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
/// ends the process with status 0. A copy in place of the same or a later
/// version is started instead, and so is one that an update could not
/// replace, which then says why (`notUpdatedSwitch`). Returns when the bundle
/// is in place already, is no bundle, or no target could be written and none
/// holds a copy. Before a copy that has a window open restarts (replaced, or
/// to tell that it was not), `makeWay` runs: that window must give way to it.
void moveToApplicationsIfNeeded(std::function<void()> const& makeWay = {});

/// Whether two bundles hold the same files with the same contents.
bool sameBundle(std::string const& bundle, std::string const& other);

/// A bundle's version, CFBundleVersion of its Info.plist, as its dotted
/// numbers; absent when it has none that reads so.
std::optional<std::vector<unsigned long>> version(std::string const& bundle);

/// Whether `bundle` is of a later version than the copy at `installed`
/// (missing trailing numbers count as 0: 1.0 is 1.0.0). A copy in place
/// whose version cannot be read is older than any that can; a bundle whose
/// own version cannot be read is newer than nothing.
bool newer(std::string const& bundle, std::string const& installed);

/// Whether `bundle` should replace the copy at `installed` all the same:
/// that copy is of the same version but lost files the bundle has, as a
/// damaged copy's message asks the user to download it again.
bool mends(std::string const& bundle, std::string const& installed);

/// The target that holds a copy whose helper can run, in the targets' order.
std::optional<std::string> installedCopy();

/// Copies `bundle` to `target` through a hidden staging copy beside it;
/// answers whether it got there, whether it replaced an older copy and, when
/// it did not get there, the system's error of the step that failed.
struct Moved {
    bool done = false;
    bool replaced = false;
    int error = 0;
};
Moved copyInto(std::string const& bundle, std::string const& target);

/// Started with this switch and a reason, a copy in place says that an update
/// could not replace it and why: "--ov-not-updated=space".
inline constexpr char const* notUpdatedSwitch = "--ov-not-updated=";
/// The switch for an update that failed with `error`.
std::string notUpdated(int error);
/// The sentence that tells the user, for a switch among `arguments`.
std::optional<std::string> notUpdatedSentence(std::vector<std::string> const& arguments);

// What the platform does around a move.

/// The system's Applications folder.
std::string systemApplications();
/// Swaps what stands at the two paths in one step; false where the file
/// system cannot, and then nothing changed.
bool exchange(std::string const& one, std::string const& other);
/// Lets the platform trust a copy it downloaded (macOS: the quarantine).
void clearQuarantine(std::string const& staging);
/// Starts the copy at `target` on its own, with our own switches for it.
void start(std::string const& target, std::vector<std::string> const& switches);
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
