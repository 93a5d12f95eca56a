// The bundle facts come from CoreFoundation's main bundle; the bundle is
// opened by /usr/bin/open, as Finder would.

#include "core/bundle.h"

#include "core/shell.h"

#include <CoreFoundation/CoreFoundation.h>
#include <cerrno>
#include <sys/stat.h>

namespace Bundle {
namespace {

// The string stays the caller's and is not released here, which suits the result of a
// CoreFoundation Get function. Null, or text that needs more than the buffer in UTF-8, gives an
// absent value.
std::optional<std::string> text(CFStringRef string) {
    if (string == nullptr) {
        return std::nullopt;
    }
    char buffer[4096];
    if (!CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8)) {
        return std::nullopt;
    }
    return std::string(buffer);
}

// Takes over the reference it is given and releases it, so pass only the result of a Copy or
// Create function; a borrowed URL would be released once too often.
std::optional<std::string> pathOf(CFURLRef url) {
    if (url == nullptr) {
        return std::nullopt;
    }
    char buffer[4096];
    bool const ok = CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(buffer),
                                                     sizeof buffer);
    CFRelease(url);
    return ok ? std::optional<std::string>(buffer) : std::nullopt;
}

} // namespace

std::string path() {
    // Asked once and kept, so later calls give the same folder even after the bundle is renamed.
    static std::string const started =
        pathOf(CFBundleCopyBundleURL(CFBundleGetMainBundle())).value_or(".");
    return started;
}

std::optional<std::string> executable() {
    static std::optional<std::string> const started =
        pathOf(CFBundleCopyExecutableURL(CFBundleGetMainBundle()));
    return started;
}

std::optional<std::string> identifier() {
    static std::optional<std::string> const started =
        text(CFBundleGetIdentifier(CFBundleGetMainBundle()));
    return started;
}

// Compares the device and inode remembered from the first call with what stands at the path now.
// An early first call matters: after a replacement, the new file would be remembered as the
// running one.
bool inPlace() {
    // The file as found at the first call stands for the running one.
    static auto const started = []() -> std::optional<std::pair<dev_t, ino_t>> {
        struct stat info {};
        auto const exe = executable();
        if (!exe || ::stat(exe->c_str(), &info) != 0) {
            return std::nullopt;
        }
        return std::pair(info.st_dev, info.st_ino);
    }();
    // Without a remembered file there is nothing to compare with, and that answer holds for the
    // rest of the process.
    if (!started) {
        return true;
    }
    struct stat now {};
    // The path is surely present here, since a file was remembered only when there was one.
    return ::stat(executable()->c_str(), &now) == 0 &&
           std::pair(now.st_dev, now.st_ino) == *started;
}

bool gone() {
    auto const exe = executable();
    struct stat placed {};
    // errno is read only after stat has failed; errors other than a missing file or folder do not
    // count as gone.
    return exe && ::stat(exe->c_str(), &placed) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::optional<bool> runsFileAt(int, std::string const&) {
    // Launch services restart the job after an update (--ov-updated).
    return std::nullopt;
}

void open(std::string const& bundlePath, std::vector<std::string> const& arguments) {
    std::vector<std::string> openArguments{bundlePath};
    // The open tool hands everything after --args to the application, so the marker must come
    // before the arguments and is left out when there are none.
    if (!arguments.empty()) {
        openArguments.push_back("--args");
        openArguments.insert(openArguments.end(), arguments.begin(), arguments.end());
    }
    Shell::run("/usr/bin/open", openArguments);
}

char const* setupModuleName() {
    return "libOrlaVistoSetup.dylib";
}

char const* networkModuleName() {
    return "libOrlaVistoNetwork.dylib";
}

char const* pythonLibraryName() {
    return "libpython3.14.dylib";
}

} // namespace Bundle
