#include "relocation/relocator.h"

#include "core/bundle.h"
#include "core/file_lock.h"
#include "core/files.h"
#include "core/info_plist.h"
#include "core/paths.h"
#include "core/texts.h"
#include "core/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Relocator {
namespace {

constexpr char const* BundleName = "OrlaVisto.app";
// Hidden names beside the target, each with the mover's pid: the copy being
// written, and the older copy on its way out.
constexpr char const* StagingPrefix = ".OrlaVisto-installing";
constexpr char const* OutgoingPrefix = ".OrlaVisto-replaced";
constexpr char const* HelperInBundle =
    "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper";

// Why an update was not put in place, as the switch carries it.
constexpr char const* NoRoom = "space";
constexpr char const* NotAllowed = "permission";
constexpr char const* NotReplaceable = "filesystem";

std::string folderSetting(char const* name, std::string fallback) {
    char const* value = std::getenv(name);
    return value != nullptr && *value == '/' ? value : fallback;
}

/// Whether `bundle` is one of the targets itself.
bool isTarget(std::string const& bundle) {
    auto const here = comparisonForm(bundle);
    auto const places = targets();
    return std::any_of(places.begin(), places.end(),
                       [&](auto const& target) { return comparisonForm(target) == here; });
}

std::string hiddenName(char const* prefix) {
    return std::string(prefix) + "-" + std::to_string(::getpid()) + ".app";
}

/// What movers left in `folder`: a copy cut short, an older copy not yet
/// deleted. Only ever called with the move lock held, so none is in use.
void clearLeftovers(fs::path const& folder) {
    std::error_code ignored;
    for (auto const& entry : fs::directory_iterator(folder, ignored)) {
        auto const name = entry.path().filename().string();
        if ((name.starts_with(StagingPrefix) || name.starts_with(OutgoingPrefix)) &&
            name.ends_with(".app")) {
            fs::remove_all(entry.path(), ignored);
        }
    }
}

/// The regular files and links of a bundle, by their path inside it.
std::map<std::string, fs::path> contents(std::string const& bundle) {
    std::map<std::string, fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_directory(error)) {
            found[fs::relative(it->path(), bundle, error).string()] = it->path();
        }
    }
    return found;
}

/// What the files of a bundle take, as a copy of it needs.
uintmax_t bytesIn(std::string const& bundle) {
    uintmax_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            bytes += it->file_size(error);
        }
    }
    return bytes;
}

} // namespace

bool sameBundle(std::string const& bundle, std::string const& other) {
    auto const ours = contents(bundle);
    auto const theirs = contents(other);
    if (ours.empty() || ours.size() != theirs.size()) {
        return false;
    }
    for (auto const& [name, path] : ours) {
        auto const match = theirs.find(name);
        if (match == theirs.end()) {
            return false;
        }
        std::error_code ignored;
        if (fs::is_symlink(path, ignored)) {
            if (fs::read_symlink(path, ignored) != fs::read_symlink(match->second, ignored)) {
                return false;
            }
        } else if (fs::file_size(path, ignored) != fs::file_size(match->second, ignored) ||
                   Files::read(path) != Files::read(match->second)) {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<unsigned long>> version(std::string const& bundle) {
    auto const text = InfoPlist::string(bundle + "/Contents/Info.plist", "CFBundleVersion");
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::vector<unsigned long> numbers;
    for (size_t at = 0; at <= text->size();) {
        auto const end = std::min(text->find('.', at), text->size());
        auto const part = text->substr(at, end - at);
        if (part.empty() || part.size() > 9 ||
            part.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        numbers.push_back(std::stoul(part));
        at = end + 1;
    }
    return numbers;
}

bool newer(std::string const& bundle, std::string const& installed) {
    auto ours = version(bundle);
    auto theirs = version(installed);
    if (!ours) {
        return false;
    }
    if (!theirs) {
        return true;
    }
    auto const length = std::max(ours->size(), theirs->size());
    ours->resize(length, 0);
    theirs->resize(length, 0);
    return *ours > *theirs;
}

bool mends(std::string const& bundle, std::string const& installed) {
    if (newer(installed, bundle) || newer(bundle, installed)) {
        return false;
    }
    auto const theirs = contents(installed);
    auto const ours = contents(bundle);
    return std::any_of(ours.begin(), ours.end(),
                       [&](auto const& entry) { return !theirs.contains(entry.first); });
}

std::optional<std::string> installedCopy() {
    for (auto const& target : targets()) {
        if (::access((target + HelperInBundle).c_str(), X_OK) == 0) {
            return target;
        }
    }
    return std::nullopt;
}

std::vector<std::string> targets() {
    return {folderSetting("OV_SYSTEM_APPLICATIONS", systemApplications()) + "/" + BundleName,
            folderSetting("OV_USER_APPLICATIONS", Paths::home() + "/Applications") + "/" +
                BundleName};
}

std::string comparisonForm(std::string const& path) {
    std::error_code error;
    // A target that does not exist yet resolves as far as it does exist.
    std::string form = fs::weakly_canonical(fs::absolute(path, error), error).string();
    if (error) {
        form = path;
    }
    std::transform(form.begin(), form.end(), form.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return form;
}

bool inApplications(std::string const& bundle) {
    return isTarget(bundle) ||
           (bundle.ends_with(".app") && bundle.find("/Applications/") != std::string::npos);
}

Moved copyInto(std::string const& bundle, std::string const& target) {
    std::error_code ignored;
    auto const folder = fs::path(target).parent_path();
    auto const staging = (folder / hiddenName(StagingPrefix)).string();
    auto const outgoing = (folder / hiddenName(OutgoingPrefix)).string();
    fs::create_directories(folder, ignored);
    std::error_code copyFailed;
    fs::copy(bundle, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             copyFailed);
    if (copyFailed) {
        fs::remove_all(staging, ignored);
        // The C++ library reports a copy cut short by a full disk as an
        // input/output error; what the folder has left tells which it was.
        auto const room = fs::space(folder, ignored).available;
        bool const full = !ignored && room < bytesIn(bundle);
        return {.error = full ? ENOSPC : copyFailed.value()};
    }
    clearQuarantine(staging);
    bool const replaced = fs::exists(fs::symlink_status(target, ignored));
    // One exchange of names: whoever looks at the target at any moment finds
    // a whole copy there, the old one or the new one. The old one, left at
    // the staging name, goes aside and away; a mover killed meanwhile leaves
    // it to the next one's clearing.
    if (replaced && exchange(staging, target)) {
        if (::rename(staging.c_str(), outgoing.c_str()) == 0) {
            fs::remove_all(outgoing, ignored);
        }
        fs::remove_all(staging, ignored);
        return {true, true};
    }
    // Where the file system cannot exchange, two renames: the target is then
    // a whole copy or nothing, never a half-deleted one.
    if (replaced && ::rename(target.c_str(), outgoing.c_str()) != 0) {
        int const error = errno;
        fs::remove_all(staging, ignored);
        return {.error = error};
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        int const error = errno;
        if (replaced) {
            ::rename(outgoing.c_str(), target.c_str());
        }
        fs::remove_all(staging, ignored);
        return {.error = error};
    }
    fs::remove_all(outgoing, ignored);
    return {true, replaced};
}

std::string notUpdated(int error) {
    char const* reason = NotReplaceable;
    if (error == ENOSPC || error == EDQUOT) {
        reason = NoRoom;
    } else if (error == EACCES || error == EPERM || error == EROFS) {
        reason = NotAllowed;
    }
    return std::string(notUpdatedSwitch) + reason;
}

std::optional<std::string> notUpdatedSentence(std::vector<std::string> const& arguments) {
    for (auto const& argument : arguments) {
        if (!argument.starts_with(notUpdatedSwitch)) {
            continue;
        }
        auto const reason = argument.substr(std::string_view(notUpdatedSwitch).size());
        if (reason == NoRoom) {
            return std::string(Texts::updateNoRoom());
        }
        if (reason == NotAllowed) {
            return std::string(Texts::updateNotAllowed());
        }
        return std::string(Texts::updateNotReplaceable());
    }
    return std::nullopt;
}

void moveToApplicationsIfNeeded(std::function<void()> const& makeWay) {
    auto const bundle = Paths::appBundle();
    if (!bundle.ends_with(".app") || isTarget(bundle)) {
        return;
    }
    // Copies opened at once take turns, and each weighs its version against
    // the copy in place only with its turn: of two updates opened together,
    // the later to move finds the other's copy and never puts an older one
    // over it. A copy of the same or a later version is only started, which
    // hands over to the window that copy opens.
    FileLock const turn(Paths::moveLock());
    for (auto const& target : targets()) {
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(target, ignored)) && !newer(bundle, target) &&
            !mends(bundle, target)) {
            start(target, {});
            std::_Exit(0);
        }
    }
    std::optional<std::string> kept;
    int keptError = 0;
    for (auto const& target : targets()) {
        // Without the lock (no runtime folder) another mover may be at work.
        if (turn.held()) {
            clearLeftovers(fs::path(target).parent_path());
        }
        auto const moved = copyInto(bundle, target);
        if (moved.done) {
            announce(target);
            if (moved.replaced && makeWay) {
                makeWay();
            }
            start(target, moved.replaced ? std::vector<std::string>{"--ov-updated"}
                                         : std::vector<std::string>{});
            std::_Exit(0);
        }
        if (!kept && ::access((target + HelperInBundle).c_str(), X_OK) == 0) {
            kept = target;
            keptError = moved.error;
        }
    }
    // An update that could not replace the copy in place does not run from
    // where it was downloaded: the desktop's entry and the job stay with that
    // copy, which opens and says why the update is missing.
    if (kept) {
        auto const reason = notUpdated(keptError);
        if (auto const sentence = notUpdatedSentence({reason})) {
            std::fprintf(stderr, "OrlaVisto: %s\n", sentence->c_str());
        }
        if (makeWay) {
            makeWay();
        }
        start(*kept, {reason});
        std::_Exit(0);
    }
}

bool entryWorks(std::string const& executable) {
    return Utf8::valid(executable) && executable.find('%') == std::string::npos &&
           std::none_of(executable.begin(), executable.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string desktopEntry(std::string const& entryTemplate, std::string const& executable) {
    // Exec= quoting of the desktop entry format: the argument in double
    // quotes with ", `, $ and \ escaped by a backslash; then the value's own
    // escaping doubles every backslash, and "%" is a field code unless doubled.
    std::string quoted = "\"";
    for (char const c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char const c : quoted) {
        value += c == '\\' ? "\\\\" : c == '%' ? "%%" : std::string(1, c);
    }
    std::string entry = entryTemplate;
    std::string const placeholder = "@OV_DESKTOP_EXEC@";
    if (auto const at = entry.find(placeholder); at != std::string::npos) {
        entry.replace(at, placeholder.size(), value);
    }
    return entry;
}

} // namespace Relocator
