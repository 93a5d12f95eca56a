// The built bundle: its layout, what the executable links, and how a copy of
// it dispatches its roles.

#include "core/files.h"
#include "core/shell.h"
#include "core/texts.h"
#include "support/bundle.h"
#include "support/process.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

std::string const Built = OV_BUILT_BUNDLE;

/// An environment for a role test: ours, with a private home and no display.
Shell::Environment roleEnvironment(std::string const& home) {
    auto env = Support::environment();
    env["HOME"] = home;
    for (auto const* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XPC_SERVICE_NAME", "OV_AGENT_CHILD"}) {
        env.erase(name);
    }
    return env;
}

TEST(Bundle, LayoutHoldsBothBundlesAndTheModule) {
    for (auto const* file :
         {"Contents/Info.plist", "Contents/MacOS/OrlaVisto",
          "Contents/Frameworks/libOrlaVistoSetup.so", "Contents/Frameworks/libOrlaVistoNetwork.so",
          "Contents/Frameworks/libOrlaVistoDesktop.so",
          "Contents/Helpers/OrlaVistoHelper.app/Contents/Info.plist",
          "Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper"}) {
        EXPECT_TRUE(fs::is_regular_file(Built + "/" + file)) << file;
    }
    EXPECT_EQ(Files::read(Built + "/Contents/MacOS/OrlaVisto"),
              Files::read(Built +
                          "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper"));
    auto const outerPlist = Files::read(Built + "/Contents/Info.plist").value_or("");
    auto const helperPlist =
        Files::read(Built + "/Contents/Helpers/OrlaVistoHelper.app/Contents/Info.plist")
            .value_or("");
    EXPECT_NE(std::string::npos, outerPlist.find("<string>com.orlavisto.app</string>"));
    EXPECT_NE(std::string::npos, helperPlist.find("<string>com.orlavisto.helper</string>"));
}

TEST(Bundle, ExecutableLinksOnlyTheCLibrary) {
    auto const dump = Shell::run("/usr/bin/readelf", {"-d", Built + "/Contents/MacOS/OrlaVisto"});
    ASSERT_EQ(0, dump.status) << dump.output;
    std::set<std::string> names;
    std::istringstream lines(dump.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") != std::string::npos) {
            names.insert(line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1));
        }
    }
    // The C++ runtime and libgcc are linked in: a shared libstdc++ here would
    // double what each probe process costs to start. libdl and libpthread
    // are the C library's own, separate only before glibc 2.34.
    std::set<std::string> allowed = {"libc.so.6", "libdl.so.2", "libpthread.so.0",
                                     "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"};
    if (names.contains("libasan.so.8")) {
        // The sanitizer build: the runtimes and the libraries their link adds.
        allowed.insert({"libasan.so.8", "libubsan.so.1", "libm.so.6", "librt.so.1"});
    }
    for (auto const& name : names) {
        EXPECT_TRUE(allowed.contains(name)) << "links " << name;
    }
    EXPECT_TRUE(names.contains("libc.so.6"));

    // Every probe process starts this executable: the C++ runtime's locale
    // machinery (which string streams and std::filesystem bring along) would
    // triple its size and what each start maps and relocates.
    auto const symbols = Shell::run("/usr/bin/nm", {Built + "/Contents/MacOS/OrlaVisto"});
    if (symbols.status == 0 && symbols.output.find("no symbols") == std::string::npos) {
        EXPECT_EQ(std::string::npos, symbols.output.find("_ZNSt6locale5_ImplC")) << "locale linked";
    }
}

TEST(Bundle, RolesDispatchByBundleAndArguments) {
    Support::Sandbox sandbox;
    Support::BundleCopy const bundle(sandbox);
    auto const env = roleEnvironment(sandbox.path());
    std::string const missingPython = "OrlaVisto: its Python is missing (" + sandbox.path() +
                                      "/.orlavisto/runtime/python/lib/libpython3.14.so.1.0). Open "
                                      "OrlaVisto from Applications to repair it.\n";
    // No display here: the setup role says what works from a terminal.
    std::string const noWindow = std::string(Texts::noDisplay()) + "\n";

    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    std::string const usage = std::string(Texts::usage()) + "\n";
    const Case Cases[] = {
        {bundle.outer(), {}, 1, noWindow},
        {bundle.outer(), {"--ov-permissions"}, 1, noWindow}, // the switch is the helper's alone
        {bundle.outer(), {"--ov-updated"}, 1, noWindow},
        {bundle.outer(), {"--ov-not-updated=space"}, 1, noWindow},
        {bundle.outer(), {"--instal"}, 2, usage},
        {bundle.outer(), {"--link"}, 2, usage}, // without its code
        {bundle.outer(), {"-h"}, 2, usage},
        {bundle.helper(), {"--ov-permissions"}, 0, "screen=0 input=0\n"},
        {bundle.helper(), {"--ov-permissions", "ignored"}, 0, "screen=0 input=0\n"},
        {bundle.helper(), {"first", "--ov-permissions"}, 70, missingPython},
        {bundle.helper(), {"--OV-PERMISSIONS"}, 70, missingPython},
        {bundle.helper(), {""}, 70, missingPython},
    };
    for (auto const& [program, arguments, status, output] : Cases) {
        auto const result = Shell::run(program, arguments, env);
        std::string const name = program.substr(program.rfind('/') + 1) + " " +
                                 (arguments.empty() ? "(none)" : arguments.front());
        EXPECT_EQ(status, result.status) << name;
        EXPECT_EQ(output, result.output) << name;
    }
}

TEST(Bundle, SetupRoleNeedsAUsableModule) {
    Support::Sandbox sandbox;
    Support::BundleCopy const bundle(sandbox);
    auto const env = roleEnvironment(sandbox.path());
    auto const expectRefusal = [&](std::string const& program, std::string const& module) {
        auto const result = Shell::run(program, {}, env);
        EXPECT_EQ(70, result.status);
        EXPECT_TRUE(result.output.starts_with("OrlaVisto: ")) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(module)) << result.output;
        EXPECT_EQ(1, std::count(result.output.begin(), result.output.end(), '\n')) << result.output;
    };

    // An executable outside any bundle has no identifier: setup role, and no module beside it.
    fs::create_directories(sandbox / "loose");
    fs::copy_file(bundle.outer(), sandbox / "loose/OrlaVisto");
    expectRefusal(sandbox / "loose/OrlaVisto",
                  sandbox / "loose/Contents/Frameworks/libOrlaVistoSetup.so");

    fs::copy_file(OV_NOT_PYTHON, bundle.module(), fs::copy_options::overwrite_existing);
    expectRefusal(bundle.outer(), bundle.module());

    std::ofstream(bundle.module(), std::ios::trunc) << "not a library";
    expectRefusal(bundle.outer(), bundle.module());
}

TEST(Bundle, WithoutItsNetworkPartALinkSaysSoAndFails) {
    Support::Sandbox sandbox;
    Support::BundleCopy const bundle(sandbox);
    auto const env = roleEnvironment(sandbox.path());
    std::string const network = bundle.app + "/Contents/Frameworks/libOrlaVistoNetwork.so";
    auto const expectFailure = [&] {
        auto const result = Shell::run(bundle.outer(), {"--link", "DEMO-2026"}, env);
        EXPECT_EQ(1, result.status);
        EXPECT_NE(std::string::npos,
                  result.output.find("OrlaVisto: the network part is missing or broken (" +
                                     network + ")."))
            << result.output;
        EXPECT_NE(std::string::npos, result.output.find(std::string(Texts::damagedCopy()) + "\n"))
            << result.output;
        EXPECT_FALSE(fs::exists(sandbox / ".orlavisto-agent.json"));
        // An install says the same, where it would have blamed the network.
        auto const install = Shell::run(bundle.outer(), {"--install"}, env);
        EXPECT_EQ(1, install.status);
        EXPECT_NE(std::string::npos, install.output.find(std::string(Texts::damagedCopy()) + "\n"))
            << install.output;
    };
    fs::remove(network);
    expectFailure();
    fs::copy_file(OV_NOT_PYTHON, network);
    expectFailure();
}

TEST(Bundle, HelperWithoutArgumentsOpensTheOuterApplication) {
    Support::Sandbox sandbox;
    Support::BundleCopy const bundle(sandbox);
    auto const record = sandbox / "record";
    // The outer executable becomes a recorder of how it was started.
    fs::remove(bundle.outer());
    std::ofstream(bundle.outer())
        << "#!/bin/sh\n"
           "args=$# session=$(ps -o sid= -p $$ | tr -d ' ')\n"
           "stdin=$(readlink /proc/$$/fd/0) stdout=$(readlink /proc/$$/fd/1)\n"
           "printf 'args=%s\\nsession=%s\\npid=%s\\nstdin=%s\\nstdout=%s\\n' "
           "\"$args\" \"$session\" $$ \"$stdin\" \"$stdout\" > " +
               record + ".tmp && mv " + record + ".tmp " + record + "\n";
    fs::permissions(bundle.outer(), fs::perms::owner_all);

    auto const result = Shell::run(bundle.helper(), {}, roleEnvironment(sandbox.path()));
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("", result.output);
    ASSERT_TRUE(Support::waitFor([&] { return fs::exists(record); }));
    std::map<std::string, std::string> seen;
    std::istringstream lines(Files::read(record).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    EXPECT_EQ("0", seen["args"]);
    EXPECT_EQ(seen["pid"], seen["session"]); // a session of its own
    EXPECT_EQ("/dev/null", seen["stdin"]);
    EXPECT_EQ("/dev/null", seen["stdout"]);

    // Whatever happens to the outer application, the helper ends with 0.
    fs::remove(bundle.outer());
    EXPECT_EQ(0, Shell::run(bundle.helper(), {}, roleEnvironment(sandbox.path())).status);
}

} // namespace
