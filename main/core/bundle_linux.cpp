// Linux has no bundle service: a bundle is recognised by its layout, an
// executable at X.app/Contents/MacOS/NAME, and its identifier comes from the
// Info.plist that the build writes beside it.

#include "core/bundle.h"

#include "core/info_plist.h"
#include "core/spawn.h"

#include <cerrno>
#include <climits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace Bundle {
namespace {

// Cuts the last component: "/opt/app" gives "/opt", "/opt" gives "/", and a name without a slash
// gives ".".
std::string parentOf(std::string const& path) {
    auto const slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string_view lastComponent(std::string_view path) {
    auto const slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// X.app for an executable at X.app/Contents/MacOS/NAME, else absent.
std::optional<std::string> bundleOf(std::string const& executablePath) {
    auto const macos = parentOf(executablePath);
    auto const contents = parentOf(macos);
    auto const bundle = parentOf(contents);
    // For /opt/X.app/Contents/MacOS/NAME the three steps up give MacOS, Contents and /opt/X.app;
    // all three names must fit, so a plain /usr/bin/NAME is no bundle.
    if (lastComponent(macos) != "MacOS" || lastComponent(contents) != "Contents" ||
        !bundle.ends_with(".app")) {
        return std::nullopt;
    }
    return bundle;
}

} // namespace

std::optional<std::string> executable() {
    // The link is read once and the answer kept, an absent one too, because a later reading would
    // name the folder that the running file was moved to.
    static std::optional<std::string> const started = []() -> std::optional<std::string> {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
        // readlink adds no terminating zero and cuts a long path silently, so a completely filled
        // buffer counts as a failure and the string is built from the length.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<size_t>(n));
    }();
    return started;
}

bool inPlace() {
    // /proc/self/exe reaches the running file even once it is deleted.
    struct stat running {};
    if (::stat("/proc/self/exe", &running) != 0) {
        return true;
    }
    auto const exe = executable();
    struct stat placed {};
    // Device and inode together identify a file, so a new copy under the same path does not pass
    // for the running one.
    return exe && ::stat(exe->c_str(), &placed) == 0 && placed.st_dev == running.st_dev &&
           placed.st_ino == running.st_ino;
}

bool gone() {
    auto const exe = executable();
    struct stat placed {};
    // Only a missing file or folder counts; another error, such as a denied permission, does not
    // show that the copy is gone.
    return exe && ::stat(exe->c_str(), &placed) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::optional<bool> runsFileAt(int pid, std::string const& path) {
    struct stat running {};
    struct stat placed {};
    // Following /proc/PID/exe reaches the file the process runs, even if renamed since. A process
    // that has ended or an empty place at the path gives no answer rather than false.
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) != 0 ||
        ::stat(path.c_str(), &placed) != 0) {
        return std::nullopt;
    }
    return placed.st_dev == running.st_dev && placed.st_ino == running.st_ino;
}

std::string path() {
    auto const exe = executable();
    if (!exe) {
        return ".";
    }
    // /opt/X.app/Contents/MacOS/NAME gives /opt/X.app, while /usr/bin/NAME gives /usr/bin.
    return bundleOf(*exe).value_or(parentOf(*exe));
}

std::optional<std::string> identifier() {
    static std::optional<std::string> const started = []() -> std::optional<std::string> {
        auto const exe = executable();
        auto const bundle = exe ? bundleOf(*exe) : std::nullopt;
        if (!bundle) {
            return std::nullopt;
        }
        return InfoPlist::string(*bundle + "/Contents/Info.plist", "CFBundleIdentifier");
    }();
    return started;
}

void open(std::string const& bundlePath, std::vector<std::string> const& arguments) {
    // The executable's name comes from the bundle being opened, not from this process; without one
    // nothing is started.
    auto const name = InfoPlist::string(bundlePath + "/Contents/Info.plist", "CFBundleExecutable");
    if (!name) {
        return;
    }
    Spawn::detached(bundlePath + "/Contents/MacOS/" + *name, arguments);
}

char const* setupModuleName() {
    return "libOrlaVistoSetup.so";
}

char const* networkModuleName() {
    return "libOrlaVistoNetwork.so";
}

char const* pythonLibraryName() {
    return "libpython3.14.so.1.0";
}

} // namespace Bundle
