// The setup window end to end, as a user and a screen reader meet it: a real
// X server, a private session bus, the stand-in service and a private user
// manager, a fresh home folder. The scenarios themselves read the
// accessibility tree from Python (window.py); this program sets the stage.

#include "core/files.h"
#include "core/shell.h"
#include "core/texts.h"
#include "support/bundle.h"
#include "support/standin.h"
#include "support/user_manager.h"
#include "support/xvfb.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class Window : public ::testing::Test {
  protected:
    Window() : standin(sandbox), bundle(sandbox) {
        standin.useInThisProcess();
        // The copy under test is in place already, in the test's own
        // Applications folder; the system's folder is one no copy can enter.
        fs::create_directories(applications);
        fs::rename(bundle.app, applications + "/OrlaVisto.app");
        bundle.app = applications + "/OrlaVisto.app";
        Files::replace(sandbox / "not-a-folder", "");
    }

    /// Runs one scenario of window.py in its own session; "" when it passed.
    std::string scenario(std::string const& name, std::map<std::string, std::string> extra = {},
                         std::vector<std::string> serverOptions = {}) {
        auto const home = sandbox / "home";
        fs::create_directories(home);
        Support::UserManager const manager(sandbox, home);
        if (!manager.reason().empty()) {
            return std::getenv("CI") != nullptr ? manager.reason() : "skip: " + manager.reason();
        }
        int const display = Support::freeDisplay();
        Support::Xvfb const server(display, serverOptions, "1024x768x24");
        if (!server.ready()) {
            return "the X server did not start";
        }
        fs::create_directories(OV_UI_SHOTS);
        auto env = manager.managerEnvironment();
        for (auto const* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XAUTHORITY",
                                 "XPC_SERVICE_NAME", "OV_AGENT_CHILD", "GTK_A11Y"}) {
            env.erase(name);
        }
        env["HOME"] = home;
        env["DISPLAY"] = server.name();
        env["OV_APP"] = bundle.app;
        env["OV_SYSTEM_APPLICATIONS"] = sandbox / "not-a-folder/opt";
        env["OV_USER_APPLICATIONS"] = applications;
        env["OV_SHOTS"] = OV_UI_SHOTS;
        env["OV_APP_LOG"] = sandbox / "app.log";
        // Software drawing: the same pixels on every machine, and faster here.
        env["GSK_RENDERER"] = "cairo";
        for (auto const& [key, value] : extra) {
            env[key] = value;
        }
        // The session runs in a process group of its own: the accessibility
        // bus and registry that it starts outlive it, and go with the group.
        // (A pid namespace would end them too, but systemctl cannot reach the
        // user manager from inside one.)
        auto const output = sandbox / "scenario.out";
        Support::Process session(
            "/usr/bin/setsid",
            {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", OV_UI_SCRIPT, name}, env,
            output);
        auto const status = session.wait(std::chrono::minutes(5));
        ::kill(-session.pid(), SIGKILL);
        auto const said = Files::read(output).value_or("");
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && said.ends_with("ok\n")) {
            // What the scenario measured, for whoever reads the test's output.
            std::istringstream lines(said);
            for (std::string line; std::getline(lines, line);) {
                if (line.starts_with("phase ")) {
                    std::cout << line << "\n";
                }
            }
            return "";
        }
        return said + "\n--- the app said:\n" + Files::read(sandbox / "app.log").value_or("");
    }

    void expectPassed(std::string const& result) {
        if (result.starts_with("skip: ")) {
            GTEST_SKIP() << result;
        }
        EXPECT_EQ("", result);
    }

    Support::Sandbox sandbox;
    Support::Standin standin;
    Support::BundleCopy bundle;
    std::string const applications = sandbox / "Applications";
};

TEST_F(Window, InstallsByItselfLinksWithATypedCodeAndRemovesEverything) {
    expectPassed(scenario("install-link-remove"));
}

TEST_F(Window, OnWaylandTheRowsFollowThePortalAndAllowAsksTheHelper) {
    expectPassed(scenario("portal-rows"));
}

TEST_F(Window, TheKeyboardNeverReachesRemovalByItself) {
    expectPassed(scenario("keyboard"));
}

TEST_F(Window, DoneDuringAnInstallEndsCleanlyAndTheNextWindowFinishesIt) {
    expectPassed(scenario("quit-during-install"));
}

// Timed by bench/link_to_green.sh; here it only has to turn green.
TEST_F(Window, FromReturnToGreenByPhase) {
    expectPassed(scenario("link-phases"));
}

TEST_F(Window, AWindowWhoseCopyIsReplacedStopsActingAndANewerDownloadTakesItsPlace) {
    expectPassed(scenario("update-while-open"));
}

// Frozen, the user manager answers nothing: the window says so rather than
// calling the running helper stopped.
TEST_F(Window, AServiceManagerThatDoesNotAnswerLeavesTheHelperUnknown) {
    expectPassed(scenario("manager-not-answering"));
}

TEST_F(Window, AWindowWhoseCopyIsDeletedSaysItWasRemoved) {
    expectPassed(scenario("removed-while-open"));
}

// Arabic has GTK's own catalogue, which turns its layout right to left, but
// none of ours: the sentences stay English, and so does the layout.
TEST_F(Window, EnglishSentencesKeepAnEnglishLayoutInARightToLeftLanguage) {
    expectPassed(
        scenario("right-to-left",
                 {{"LANG", "C.UTF-8"}, {"LANGUAGE", "ar"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}}));
}

TEST_F(Window, OpenedAgainAsTheWindowItFindsLeavesItBecomesTheWindow) {
    expectPassed(scenario("reopen-after-close"));
}

TEST_F(Window, TryAgainAfterAFailedInstall) {
    auto const archive =
        standin.www() + "/astral-sh/python-build-standalone/releases/download/20261110/" +
        "cpython-3.14.10+20261110-" OV_MACHINE "-unknown-linux-gnu-install_only_stripped.tar.gz";
    fs::rename(archive, archive + ".aside");
    expectPassed(scenario("try-again", {{"OV_BROKEN_ARCHIVE", archive}}));
}

// A user whose desktop speaks German, or French: the session's locale and
// language, and a display without XTEST for the control row's longest
// sentence.
class WindowInALanguage : public Window, public ::testing::WithParamInterface<char const*> {};

TEST_P(WindowInALanguage, SpeaksItAndEveryRowFits) {
    auto const archive =
        standin.www() + "/astral-sh/python-build-standalone/releases/download/20261110/" +
        "cpython-3.14.10+20261110-" OV_MACHINE "-unknown-linux-gnu-install_only_stripped.tar.gz";
    fs::rename(archive, archive + ".aside");
    expectPassed(scenario("in-language",
                          {{"OV_BROKEN_ARCHIVE", archive},
                           {"LANG", "C.UTF-8"},
                           {"LANGUAGE", GetParam()},
                           {"LC_ALL", ""},
                           {"LC_MESSAGES", ""}},
                          {"-extension", "XTEST"}));
}

INSTANTIATE_TEST_SUITE_P(GermanAndFrench, WindowInALanguage, ::testing::Values("de", "fr"));

TEST_F(Window, TheWholeFlowFromADownloadToRemoval) {
    // The release tarball, as a user downloads it.
    auto const packages = sandbox / "packages";
    // Made from the release build, which pins the runtime's digest; the
    // install takes the stand-in's from the environment all the same.
    auto const made =
        Shell::run(OV_CPACK, {"-G", "TGZ", "-B", packages, "--config",
                              std::string(OV_RELEASE_BUILD_DIR) + "/CPackConfig.cmake"});
    ASSERT_EQ(0, made.status) << made.output;
    std::string tarball;
    for (auto const& entry : fs::directory_iterator(packages)) {
        if (entry.path().string().ends_with(".tar.gz")) {
            tarball = entry.path();
        }
    }
    ASSERT_FALSE(tarball.empty());
    // It moves itself into the user's own Applications folder.
    expectPassed(scenario("whole-flow", {{"OV_TARBALL", tarball},
                                         {"OV_USER_APPLICATIONS", sandbox / "home/Applications"}}));
}

TEST(WindowWithoutADisplay, SaysWhatWorksFromATerminal) {
    struct Case {
        char const* display;
        char const* wayland;
        char const* said;
    };
    Case const Cases[] = {
        {nullptr, nullptr, Texts::noDisplay()},
        {":4999", nullptr, Texts::displayUnusable()}, // no server there
        {nullptr, "wayland-nowhere", Texts::displayUnusable()},
    };
    for (auto const& [display, wayland, said] : Cases) {
        Support::Sandbox sandbox;
        Support::BundleCopy const bundle(sandbox);
        auto env = Support::environment();
        env.erase("DISPLAY");
        env.erase("WAYLAND_DISPLAY");
        if (display != nullptr) {
            env["DISPLAY"] = display;
        }
        if (wayland != nullptr) {
            env["WAYLAND_DISPLAY"] = wayland;
        }
        env["HOME"] = sandbox.path();
        env["XDG_RUNTIME_DIR"] = sandbox.path();
        env["OV_SYSTEM_APPLICATIONS"] = sandbox / "system";
        auto const result = Shell::run(bundle.outer(), {}, env);
        EXPECT_EQ(1, result.status) << said;
        EXPECT_EQ(std::string(said) + "\n", result.output);
        // Nothing moved into an Applications folder for a window that never opened.
        EXPECT_FALSE(fs::exists(sandbox / "Applications")) << said;
        EXPECT_FALSE(fs::exists(sandbox / "system")) << said;
        EXPECT_TRUE(fs::exists(bundle.outer()));
    }
}

} // namespace
