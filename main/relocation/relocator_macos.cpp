// macOS: /Applications, the download quarantine, /usr/bin/open; launch
// services find the app by themselves.

#include "relocation/relocator.h"

#include "core/shell.h"

namespace Relocator {

std::string systemApplications() {
    return "/Applications";
}

void clearQuarantine(std::string const& staging) {
    Shell::run("/usr/bin/xattr", {"-dr", "com.apple.quarantine", staging});
}

void start(std::string const& target, bool updated) {
    std::vector<std::string> arguments{"-n", target};
    if (updated) {
        arguments.insert(arguments.end(), {"--args", "--ov-updated"});
    }
    Shell::run("/usr/bin/open", arguments);
}

void announce(std::string const&) {}

void forget() {}

} // namespace Relocator
