// Prints every path as name=value, so tests can look at them under chosen
// environments in a fresh process each time.

#include "core/arguments.h"
#include "core/paths.h"

#include <cstdio>

int main(int argc, char** argv) {
    Arguments::capture(argc, argv);
    const std::pair<char const*, std::string> values[] = {
        {"home", Paths::home()},
        {"agentDir", Paths::agentDir()},
        {"agentScript", Paths::agentScript()},
        {"actions", Paths::actions()},
        {"status", Paths::status()},
        {"runtimeDir", Paths::runtimeDir()},
        {"pythonHome", Paths::pythonHome()},
        {"pythonBin", Paths::pythonBin()},
        {"libPython", Paths::libPython()},
        {"ready", Paths::ready()},
        {"config", Paths::config()},
        {"plist", Paths::plist()},
        {"unit", Paths::unit()},
        {"log", Paths::log()},
        {"label", Paths::label},
        {"appBundle", Paths::appBundle()},
        {"helperExecutable", Paths::helperExecutable()},
    };
    for (auto const& [name, value] : values) {
        std::printf("%s=%s\n", name, value.c_str());
    }
}
