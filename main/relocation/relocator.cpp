#include "relocation/relocator.h"

#include "core/bundle.h"
#include "core/files.h"
#include "core/paths.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Relocator {
namespace {

constexpr char const* BundleName = "OrlaVisto.app";
constexpr char const* StagingName = ".OrlaVisto-installing.app";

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

} // namespace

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
    std::transform(form.begin(), form.end(), form.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return form;
}

bool inApplications(std::string const& bundle) {
    return isTarget(bundle) ||
           (bundle.ends_with(".app") && bundle.find("/Applications/") != std::string::npos);
}

Moved copyInto(std::string const& bundle, std::string const& target) {
    std::error_code ignored;
    auto const folder = fs::path(target).parent_path();
    auto const staging = (folder / StagingName).string();
    fs::create_directories(folder, ignored);
    // Left by a copy that failed part-way or a run that was killed.
    fs::remove_all(staging, ignored);
    std::error_code copyFailed;
    fs::copy(bundle, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             copyFailed);
    if (copyFailed) {
        return {};
    }
    clearQuarantine(staging);
    bool const replaced = fs::exists(fs::symlink_status(target, ignored));
    fs::remove_all(target, ignored);
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        fs::remove_all(staging, ignored);
        return {};
    }
    return {true, replaced};
}

void moveToApplicationsIfNeeded() {
    auto const bundle = Paths::appBundle();
    if (!bundle.ends_with(".app") || isTarget(bundle)) {
        return;
    }
    for (auto const& target : targets()) {
        auto const moved = copyInto(bundle, target);
        if (moved.done) {
            announce(target);
            start(target, moved.replaced);
            std::_Exit(0);
        }
    }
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
