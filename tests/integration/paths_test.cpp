/*
 * Checks where the program looks for its files, by running a path printer as a child process and
 * reading its name=value lines into a map. A child is needed for each question because the answers
 * depend on the environment and on where the executable lies. The first tests vary HOME, the later
 * ones the place of the executable, inside a bundle and outside one. Lookups use at(), so a name
 * the printer left out throws and fails the test.
 */
#include "core/shell.h"
#include "support/bundle.h"
#include "support/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <sstream>

namespace {

// An absent home leaves HOME unset, while an empty string sets it to nothing; the two give
// different results. XDG_RUNTIME_DIR is fixed so that the log's path does not depend on the
// machine.
std::map<std::string, std::string> pathsOf(std::string const& program,
                                           std::optional<std::string> const& home) {
    auto env = Support::environment();
    env.erase("HOME");
    env["XDG_RUNTIME_DIR"] = "/run/user/501";
    if (home) {
        env["HOME"] = *home;
    }
    std::map<std::string, std::string> values;
    std::istringstream lines(Shell::run(program, {}, env).output);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first equals sign, so a value may contain more of them: "a=b=c" becomes
        // "a" with "b=c".
        auto const equals = line.find('=');
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

TEST(Paths, EveryLocationFollowsHome) {
    auto const paths = pathsOf(OV_PRINT_PATHS, "/Users/ana");
    const std::pair<char const*, char const*> Expected[] = {
        {"home", "/Users/ana"},
        {"agentDir", "/Users/ana/.orlavisto"},
        {"agentScript", "/Users/ana/.orlavisto/orlavisto.py"},
        {"actions", "/Users/ana/.orlavisto/actions.json"},
        {"status", "/Users/ana/.orlavisto/status.json"},
        {"runtimeDir", "/Users/ana/.orlavisto/runtime"},
        {"pythonHome", "/Users/ana/.orlavisto/runtime/python"},
        {"pythonBin", "/Users/ana/.orlavisto/runtime/python/bin/python3"},
        {"libPython", "/Users/ana/.orlavisto/runtime/python/lib/libpython3.14.so.1.0"},
        {"ready", "/Users/ana/.orlavisto/runtime/ready.json"},
        {"config", "/Users/ana/.orlavisto-agent.json"},
        {"plist", "/Users/ana/Library/LaunchAgents/com.orlavisto.agent.plist"},
        {"unit", "/Users/ana/.config/systemd/user/com.orlavisto.agent.service"},
        {"log", "/run/user/501/orlavisto-agent.log"}, // private to the user on Linux
        {"label", "com.orlavisto.agent"},
    };
    for (auto const& [name, value] : Expected) {
        EXPECT_EQ(value, paths.at(name)) << name;
    }
}

// HOME is joined as plain text: empty gives a path at the root, and a trailing slash stays and
// shows up doubled. Only an unset HOME falls back to the passwd entry.
TEST(Paths, HomeIsTakenAsItIsOrFromTheUserDatabase) {
    EXPECT_EQ("/.orlavisto", pathsOf(OV_PRINT_PATHS, "").at("agentDir"));
    EXPECT_EQ("/home/x//.orlavisto", pathsOf(OV_PRINT_PATHS, "/home/x/").at("agentDir"));
    EXPECT_EQ(std::string(::getpwuid(::getuid())->pw_dir),
              pathsOf(OV_PRINT_PATHS, std::nullopt).at("home"));
}

TEST(Paths, BundlePathsFollowTheBundleThatRunsNow) {
    Support::Sandbox sandbox;
    for (auto const& place : {"first", "moved/elsewhere"}) {
        std::filesystem::create_directories(sandbox / place);
        // A new copy for each round, since the rename below takes the previous one away from where
        // it was made.
        Support::BundleCopy const bundle(sandbox);
        auto const app = sandbox / place + "/OrlaVisto.app";
        std::filesystem::rename(bundle.app, app);
        // The path printer stands in for both executables of this copy.
        auto const outer = app + "/Contents/MacOS/OrlaVisto";
        // This executable lies six levels below the bundle and the outer one three, yet both must
        // arrive at the same bundle path.
        auto const helper =
            app + "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper";
        std::filesystem::copy_file(OV_PRINT_PATHS, outer,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(OV_PRINT_PATHS, helper,
                                   std::filesystem::copy_options::overwrite_existing);

        auto const fromOuter = pathsOf(outer, "/h");
        EXPECT_EQ(app, fromOuter.at("appBundle"));
        EXPECT_EQ(helper, fromOuter.at("helperExecutable"));
        auto const fromHelper = pathsOf(helper, "/h");
        EXPECT_EQ(app, fromHelper.at("appBundle"));
        EXPECT_EQ(helper, fromHelper.at("helperExecutable"));
    }
}

// The helper's path is still built below that folder, whether or not such a file exists there.
TEST(Paths, OutsideABundleTheExecutableFolderStandsForIt) {
    auto const folder = std::filesystem::path(OV_PRINT_PATHS).parent_path().string();
    auto const paths = pathsOf(OV_PRINT_PATHS, "/h");
    EXPECT_EQ(folder, paths.at("appBundle"));
    EXPECT_EQ(folder + "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper",
              paths.at("helperExecutable"));
}

} // namespace
