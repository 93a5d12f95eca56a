// Linux: the system target is /opt, nothing is quarantined, the copy is
// started detached, and a desktop entry with the icon makes it appear in the
// desktop's list of applications.

#include "relocation/relocator.h"

#include "core/bundle.h"
#include "core/files.h"
#include "core/paths.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>

namespace fs = std::filesystem;

namespace Relocator {

std::string systemApplications() {
    return "/opt";
}

bool exchange(std::string const& one, std::string const& other) {
    return ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
}

void clearQuarantine(std::string const&) {}

void start(std::string const& target, std::vector<std::string> const& switches) {
    Bundle::open(target, switches);
}

void announce(std::string const& target) {
    auto const resources = target + "/Contents/Resources";
    auto const entryTemplate = Files::read(resources + "/com.orlavisto.app.desktop.in");
    auto const executable = target + "/Contents/MacOS/OrlaVisto";
    // No entry at all rather than one the menus hide or cannot start.
    if (!entryTemplate || !entryWorks(executable)) {
        return;
    }
    std::error_code ignored;
    fs::create_directories(fs::path(Paths::desktopEntry()).parent_path(), ignored);
    fs::create_directories(fs::path(Paths::desktopIcon()).parent_path(), ignored);
    Files::replace(Paths::desktopEntry(), desktopEntry(*entryTemplate, executable), 0644);
    if (auto const icon =
            Files::read(resources + "/icons/hicolor/scalable/apps/com.orlavisto.app.svg")) {
        Files::replace(Paths::desktopIcon(), *icon, 0644);
    }
}

void forget() {
    Files::removeAll(Paths::desktopEntry());
    Files::removeAll(Paths::desktopIcon());
}

} // namespace Relocator
