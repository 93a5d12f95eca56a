#include "relocation/relocator.h"

#include "core/bundle.h"
#include "core/file_lock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/utf8.h"

#include <algorithm>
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
        return {};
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
        fs::remove_all(staging, ignored);
        return {};
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        if (replaced) {
            ::rename(outgoing.c_str(), target.c_str());
        }
        fs::remove_all(staging, ignored);
        return {};
    }
    fs::remove_all(outgoing, ignored);
    return {true, replaced};
}

void moveToApplicationsIfNeeded(std::function<void()> const& makeWay) {
    auto const bundle = Paths::appBundle();
    if (!bundle.ends_with(".app") || isTarget(bundle)) {
        return;
    }
    // Copies opened at once take turns. The later one then finds the
    // earlier one's copy in place and only starts it, which hands over to
    // the window that copy opens.
    FileLock const turn(Paths::moveLock());
    for (auto const& target : targets()) {
        if (sameBundle(bundle, target)) {
            start(target, false);
            std::_Exit(0);
        }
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
            start(target, moved.replaced);
            std::_Exit(0);
        }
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
