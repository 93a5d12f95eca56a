#include "core/paths.h"

#include "core/arguments.h"
#include "core/bundle.h"
#include "core/role.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace Paths {
namespace {

std::string platformHome() {
    // getpwuid_r would need a buffer size dance; home lookup happens once.
    passwd const* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

std::string parentOf(std::string const& path) {
    auto const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

// Function-local statics give the thread-safe one-time initialisation, and a
// value built from another forces that one first.
std::string const& home() {
    static std::string const value = [] {
        char const* env = std::getenv("HOME");
        return env != nullptr ? std::string(env) : platformHome();
    }();
    return value;
}

std::string const& agentDir() {
    static std::string const value = home() + "/.orlavisto";
    return value;
}

std::string const& agentScript() {
    static std::string const value = agentDir() + "/orlavisto.py";
    return value;
}

std::string const& actions() {
    static std::string const value = agentDir() + "/actions.json";
    return value;
}

std::string const& status() {
    static std::string const value = agentDir() + "/status.json";
    return value;
}

std::string const& runtimeDir() {
    static std::string const value = agentDir() + "/runtime";
    return value;
}

std::string const& pythonHome() {
    static std::string const value = runtimeDir() + "/python";
    return value;
}

std::string const& pythonBin() {
    static std::string const value = pythonHome() + "/bin/python3";
    return value;
}

std::string const& libPython() {
    static std::string const value = pythonHome() + "/lib/" + Bundle::pythonLibraryName();
    return value;
}

std::string const& ready() {
    static std::string const value = runtimeDir() + "/ready.json";
    return value;
}

std::string const& config() {
    static std::string const value = home() + "/.orlavisto-agent.json";
    return value;
}

std::string const& portalGrant() {
    static std::string const value = home() + "/.orlavisto-portal-grant.json";
    return value;
}

std::string const& plist() {
    static std::string const value =
        home() + "/Library/LaunchAgents/" + std::string(label) + ".plist";
    return value;
}

std::string const& unit() {
    static std::string const value =
        home() + "/.config/systemd/user/" + std::string(label) + ".service";
    return value;
}

std::string const& installLock() {
    static std::string const value = agentDir() + "/install.lock";
    return value;
}

std::string const& desktopEntry() {
    static std::string const value =
        home() + "/.local/share/applications/com.orlavisto.app.desktop";
    return value;
}

std::string const& desktopIcon() {
    static std::string const value =
        home() + "/.local/share/icons/hicolor/scalable/apps/com.orlavisto.app.svg";
    return value;
}

std::string appBundle() {
    auto const bundle = Bundle::path();
    if (!Role::isHelper()) {
        return bundle;
    }
    // .../OrlaVisto.app/Contents/Helpers/OrlaVistoHelper.app
    return parentOf(parentOf(parentOf(bundle)));
}

std::string helperExecutable() {
    if (Role::isHelper()) {
        // The place the helper was started from (for the job's process, the
        // path the job names), not wherever the running file is now: an
        // update renames the old copy aside and puts the new one at that
        // place, and the new helper is the one to start and probe.
        if (auto const exe = Bundle::executable()) {
            return *exe;
        }
        // With neither, there is nothing to start; an empty path fails to
        // spawn and is counted like any failed start.
        auto const& arguments = Arguments::list();
        return arguments.empty() ? std::string() : arguments.front();
    }
    return Bundle::path() + "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper";
}

} // namespace Paths
