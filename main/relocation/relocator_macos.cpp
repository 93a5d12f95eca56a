// macOS: /Applications, the download quarantine, /usr/bin/open; launch
// services find the app by themselves.

#include "relocation/relocator.h"

#include "core/shell.h"

#include <cstdio>

namespace Relocator {

std::string systemApplications() {
    return "/Applications";
}

bool exchange(std::string const& one, std::string const& other) {
    // Both paths must exist for a swap; on false, copyInto() falls back to two renames.
    return ::renamex_np(one.c_str(), other.c_str(), RENAME_SWAP) == 0;
}

void clearQuarantine(std::string const& staging) {
    // -r covers the files inside the bundle too.
    Shell::run("/usr/bin/xattr", {"-dr", "com.apple.quarantine", staging});
}

void start(std::string const& target, std::vector<std::string> const& switches) {
    // Without -n, open would activate an instance already running rather than launch another.
    std::vector<std::string> arguments{"-n", target};
    if (!switches.empty()) {
        // open hands everything after --args to the app, so the switches go last.
        arguments.push_back("--args");
        arguments.insert(arguments.end(), switches.begin(), switches.end());
    }
    Shell::run("/usr/bin/open", arguments);
}

void announce(std::string const&) {}

// announce() leaves nothing here to undo.
void forget() {}

} // namespace Relocator
