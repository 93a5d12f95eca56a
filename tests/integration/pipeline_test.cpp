// The whole install run against the stand-in service: real downloads, the
// system tar and the runtime's real pip from the stand-in's package index.
// Paths are fixed per process, so this program has one home folder for all
// its tests and empties it before each.

#include "core/files.h"
#include "core/paths.h"
#include "core/shell.h"
#include "installer/install_failure.h"
#include "installer/installer.h"
#include "support/bundle.h"
#include "support/standin.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// A local static is built on first use, so the folder exists even though the first call comes from
// another global's initializer, before main.
Support::Sandbox& home() {
    static Support::Sandbox sandbox;
    return sandbox;
}

// Before any test asks Paths for the first time.
bool const homeSet = [] { return ::setenv("HOME", home().path().c_str(), 1) == 0; }();

class Pipeline : public ::testing::Test {
  protected:
    Pipeline() : standin(sandbox) {
        EXPECT_TRUE(homeSet);
        EXPECT_EQ(home().path(), Paths::home());
        for (auto const& entry : fs::directory_iterator(home().path())) {
            fs::remove_all(entry.path());
        }
        standin.useInThisProcess();
    }

    /// The failure message of one install run, "" on success.
    std::string install() {
        // Only the reports start afresh. The stop count runs on across the installs of one test,
        // so a count that stays at 1 after a second run shows that run did not stop the helper.
        reports.clear();
        Installer installer([this] {
            ++stops;
            // Recorded inside the callback, because afterwards the new runtime is in place and the
            // order could no longer be seen.
            runtimePresentAtStop = fs::exists(Paths::pythonBin());
        });
        // Only InstallFailure becomes a message; any other exception leaves this method and fails
        // the test.
        try {
            installer.run([this](std::string const& text) { reports.push_back(text); });
        } catch (InstallFailure const& failure) {
            return failure.message;
        }
        return "";
    }

    /// The reports with the download's progress lines folded into one "Downloading (…)".
    std::vector<std::string> steps() const {
        // How many progress lines appear depends on the transfer, so neighbours that fold to the
        // same text count once. The opening "Downloading…" has no bracket and stays a step of its
        // own.
        std::vector<std::string> folded;
        for (auto const& text : reports) {
            std::string const step = text.starts_with("Downloading (") ? "Downloading (…)" : text;
            if (folded.empty() || folded.back() != step) {
                folded.push_back(step);
            }
        }
        return folded;
    }

    /// A runtime that counts as installed, without the minutes a real one takes.
    static void readyRuntime(std::string const& packages = Installer::packagesID) {
        // The runtime check needs only the Python file and a marker with the current identifiers.
        // Passing another package name gives an installed but outdated runtime. The agent script
        // is not written, so isReady still answers false.
        fs::create_directories(fs::path(Paths::pythonBin()).parent_path());
        Files::replace(Paths::pythonBin(), "#!/bin/sh\n", 0755);
        nlohmann::json const marker = {{"runtime", Installer::runtimeID}, {"packages", packages}};
        Files::replace(Paths::ready(), marker.dump());
    }

    void serveScript(std::string const& content) const {
        Files::replace(standin.www() + "/agent/orlavisto.py", content);
    }

    // Pads with "#" to exactly the given size. The size must not be below the fixed opening, 33
    // bytes with the pump function and 12 without, or the unsigned subtraction wraps round. For
    // 8000 the padding is 7967 bytes.
    static std::string scriptOf(size_t size, bool withPump = true) {
        std::string script =
            "# Orlavisto\n" + std::string(withPump ? "def pump():\n    pass\n" : "");
        return script + std::string(size - script.size(), '#');
    }

    // Looks for the downloaded archive and the folder a new runtime is unpacked in; both must be
    // gone after success and after failure.
    static bool leftoversGone() {
        return !fs::exists(Paths::agentDir() + "/runtime-download.tgz") &&
               !fs::exists(Paths::agentDir() + "/runtime-new");
    }

    Support::Sandbox sandbox;
    Support::Standin standin;
    std::vector<std::string> reports;
    int stops = 0;
    bool runtimePresentAtStop = false;
};

TEST_F(Pipeline, FirstInstallThenAnUpdateThatOnlyFetchesTheScript) {
    ASSERT_EQ("", install());
    EXPECT_EQ((std::vector<std::string>{"Downloading…", "Downloading (…)", "Unpacking…",
                                        "Installing the screen and control parts…",
                                        "Adding live video…", "Getting the helper…"}),
              steps());
    EXPECT_TRUE(Installer::isReady());
    EXPECT_TRUE(
        fs::exists(Paths::runtimeDir() + "/python/lib/python3.11/site-packages/mss/__init__.py"));
    EXPECT_TRUE(fs::exists(Paths::runtimeDir() +
                           "/python/lib/python3.11/site-packages/aiortc/__init__.py"));
    EXPECT_EQ(Files::read(standin.www() + "/agent/orlavisto.py"),
              Files::read(Paths::agentScript()));
    EXPECT_EQ(Files::read(standin.www() + "/agent/actions.json"), Files::read(Paths::actions()));
    // The stop callback runs on a first install too, when there is no earlier runtime to replace.
    EXPECT_EQ(1, stops);
    EXPECT_TRUE(leftoversGone());
    auto const marker = nlohmann::json::parse(Files::read(Paths::ready()).value_or(""));
    EXPECT_EQ(
        (nlohmann::json{{"runtime", Installer::runtimeID}, {"packages", Installer::packagesID}}),
        marker);

    ASSERT_EQ("", install());
    // Compares the raw reports, not the folded steps, so a single progress line would already fail
    // this.
    EXPECT_EQ(std::vector<std::string>{"Getting the helper…"}, reports);
    EXPECT_EQ(1, stops); // a current runtime is left alone, and so is the helper
}

TEST_F(Pipeline, AnOlderPackageSetIsReplacedWholeWithTheHelperStoppedFirst) {
    readyRuntime();
    // A marker whose package entry is a number instead of a string counts as outdated, not as an
    // error.
    nlohmann::json const numeric = {{"runtime", Installer::runtimeID}, {"packages", 1}};
    Files::replace(Paths::ready(), numeric.dump());
    Files::replace(Paths::runtimeDir() + "/old-file", "from the old runtime");
    EXPECT_FALSE(Installer::runtimeReady());

    ASSERT_EQ("", install());
    EXPECT_EQ("Downloading…", reports.front());
    EXPECT_EQ(1, stops);
    // The helper is stopped while the old runtime is still on disk, so nothing is taken away from
    // under a running process.
    EXPECT_TRUE(runtimePresentAtStop);
    // The old folder is replaced, not unpacked over: files the new runtime lacks do not survive.
    EXPECT_FALSE(fs::exists(Paths::runtimeDir() + "/old-file"));
    EXPECT_TRUE(Installer::runtimeReady());
}

// Live video is optional: without its packages the install completes and counts as ready. The next
// test shows the opposite for mss, which is required.
TEST_F(Pipeline, MissingLiveVideoPackagesStillEndInSuccess) {
    fs::remove_all(standin.www() + "/simple/aiortc");
    fs::remove_all(standin.www() + "/simple/av");
    ASSERT_EQ("", install());
    EXPECT_TRUE(Installer::isReady());
    EXPECT_FALSE(fs::exists(Paths::runtimeDir() + "/python/lib/python3.11/site-packages/av"));
}

TEST_F(Pipeline, RuntimeFailuresLeaveNoLeftoversAndTheLiveRuntimeWhole) {
    // The message is compared as a prefix, since the last case goes on with details of what went
    // wrong.
    struct Case {
        char const* name;
        std::function<void()> breakIt;
        std::string message;
    };
    auto const archive =
        standin.www() + "/astral-sh/python-build-standalone/releases/download/20261110/" +
        "cpython-3.14.10+20261110-" OV_MACHINE "-unknown-linux-gnu-install_only_stripped.tar.gz";
    // Read before the first case removes the link, so the last case can put it back.
    auto const archiveTarget = fs::read_symlink(archive);
    // The order matters, as each case starts from what the one before left: the link is gone, then
    // an altered file takes its place, then the good link returns and only the mss package is
    // missing.
    Case const Cases[] = {
        {"archive missing", [&] { fs::remove(archive); },
         "The download server did not answer. Try again in a minute."},
        {"archive altered",
         [&] {
             fs::remove(archive);
             Files::replace(archive, "not the published archive");
         },
         "The download did not arrive intact. Check your connection and try again."},
        {"required package missing",
         [&] {
             fs::remove(archive);
             fs::create_symlink(archiveTarget, archive);
             fs::remove_all(standin.www() + "/simple/mss");
         },
         "Could not install a required part. "},
    };
    for (auto const& [name, breakIt, message] : Cases) {
        // An outdated package set forces the full run; with a current one the install would go
        // straight to the script and never meet the broken part.
        readyRuntime("an older package set");
        Files::replace(Paths::runtimeDir() + "/python/keep-me", "live runtime");
        breakIt();
        auto const failure = install();
        EXPECT_TRUE(failure.starts_with(message)) << name << ": " << failure;
        EXPECT_TRUE(leftoversGone()) << name;
        EXPECT_EQ("live runtime", Files::read(Paths::runtimeDir() + "/python/keep-me")) << name;
        // Every one of these failures comes before the helper is stopped, so it keeps running on
        // its old runtime.
        EXPECT_EQ(0, stops) << name;
    }
}

TEST_F(Pipeline, TheScriptMustLookLikeTheAgent) {
    // With the runtime current, the script is the only thing left that can fail.
    readyRuntime();
    std::string const refused =
        standin.host() + " did not return the helper. Try again in a minute.";
    Files::replace(Paths::agentScript(), "earlier script");

    // One byte short of the accepted minimum; the 8000 bytes further down just reach it.
    serveScript(scriptOf(7999));
    EXPECT_EQ(refused, install());
    // Large enough, but without the pump function: size alone does not make it the agent.
    serveScript(scriptOf(20000, false));
    EXPECT_EQ(refused, install());
    EXPECT_EQ("earlier script", Files::read(Paths::agentScript()));

    serveScript(scriptOf(8000));
    EXPECT_EQ("", install());
    EXPECT_EQ(scriptOf(8000), Files::read(Paths::agentScript()));
}

TEST_F(Pipeline, AnExistingActionTableIsNeverReplaced) {
    readyRuntime();
    // Not even valid JSON: what matters is that the file exists, not what it holds.
    Files::replace(Paths::actions(), "the user's table");
    ASSERT_EQ("", install());
    EXPECT_EQ("the user's table", Files::read(Paths::actions()));
    EXPECT_EQ(Files::read(standin.www() + "/agent/orlavisto.py"),
              Files::read(Paths::agentScript()));
}

TEST_F(Pipeline, TheUsersPythonSettingsDoNotReachPip) {
    ::setenv("PYTHONHOME", "/nowhere", 1);
    ::setenv("PYTHONPATH", "/nowhere", 1);
    fs::create_directories(home().path() + "/.config/pip");
    // Either setting alone would make pip fail if it read this file: the index is one where
    // nothing is expected to answer, and no-index rules out any index.
    Files::replace(home().path() + "/.config/pip/pip.conf",
                   "[global]\nindex-url = https://127.0.0.1:1/simple/\nno-index = true\n");
    // Kept for later so that both variables are unset before anything is checked.
    auto const failure = install();
    ::unsetenv("PYTHONHOME");
    ::unsetenv("PYTHONPATH");
    EXPECT_EQ("", failure);
    EXPECT_TRUE(Installer::isReady());
}

TEST_F(Pipeline, InstallCommandRunsTheSameFromATerminal) {
    Support::BundleCopy const bundle(sandbox);
    auto env = Support::environment();
    // A child process can have a home of its own, whereas this process keeps the one it started
    // with.
    env["HOME"] = sandbox / "other-home";
    fs::create_directories(env["HOME"]);

    auto const done = Shell::run(bundle.outer(), {"--install"}, env);
    EXPECT_EQ(0, done.status) << done.output;
    EXPECT_TRUE(done.output.starts_with("Downloading…\n")) << done.output;
    // The leading line break makes sure the step starts a line of its own.
    EXPECT_NE(std::string::npos, done.output.find("\nGetting the helper…\n"));
    EXPECT_TRUE(fs::exists(env["HOME"] + "/.orlavisto/runtime/ready.json"));

    // The runtime from the first run is current, so the second goes directly to the script and
    // fails there. The whole output is compared: one step, then the message, and exit status 1.
    fs::remove(standin.www() + "/agent/orlavisto.py");
    auto const failed = Shell::run(bundle.outer(), {"--install"}, env);
    EXPECT_EQ(1, failed.status);
    EXPECT_EQ("Getting the helper…\nCould not reach " + standin.host() +
                  ". Check your internet connection and try again.\n",
              failed.output);
}

TEST_F(Pipeline, TheMarkerVouchesOnlyForItsOwnIdentifiers) {
    std::string const Runtime = Installer::runtimeID;
    std::string const Packages = Installer::packagesID;
    // Key order and an extra text entry do no harm, but a number anywhere, a missing or different
    // identifier, an array, an empty file or broken JSON makes the marker worthless.
    std::pair<std::string, bool> const Cases[] = {
        {R"({"runtime":")" + Runtime + R"(","packages":")" + Packages + R"("})", true},
        {R"({"packages":")" + Packages + R"(","runtime":")" + Runtime + R"("})", true},
        {R"({"runtime":")" + Runtime + R"(","packages":")" + Packages + R"(","note":"x"})", true},
        {R"({"runtime":")" + Runtime + R"(","packages":")" + Packages + R"(","n":1})", false},
        {R"({"runtime":")" + Runtime + R"(","packages":1})", false},
        {R"({"runtime":")" + Runtime + R"("})", false},
        {R"({"runtime":"cpython-3.14.9","packages":")" + Packages + R"("})", false},
        {R"([")" + Runtime + R"("])", false},
        {"", false},
        {"{", false},
    };
    // Puts the Python file in place, so in the loop the marker alone decides.
    readyRuntime();
    for (auto const& [marker, ready] : Cases) {
        Files::replace(Paths::ready(), marker);
        EXPECT_EQ(ready, Installer::runtimeReady()) << marker;
    }
    fs::remove(Paths::ready());
    EXPECT_FALSE(Installer::runtimeReady());

    readyRuntime();
    EXPECT_TRUE(Installer::runtimeReady());
    EXPECT_FALSE(Installer::isReady()); // no agent script yet
    // A good marker is not enough: the interpreter it speaks of has to exist as well.
    fs::remove(Paths::pythonBin());
    EXPECT_FALSE(Installer::runtimeReady());
}

TEST_F(Pipeline, WhatAKilledRunLeftIsClearedByTheNext) {
    readyRuntime();
    // Temporary names carry a random ending, so the next run cannot know them exactly and has to
    // recognise them by the part before it.
    std::string const Leftovers[] = {
        Paths::agentDir() + "/runtime-download.tgz.part-a1B2c3",
        Paths::agentDir() + "/runtime-download.tgz.part-Zz9Yy8",
        Paths::agentDir() + "/runtime-download.tgz",
        Paths::agentDir() + "/runtime-new/python/bin/python3",
        Paths::agentScript() + ".x1Y2z3",
        Paths::actions() + ".Qq1Ww2",
    };
    for (auto const& path : Leftovers) {
        fs::create_directories(fs::path(path).parent_path());
        Files::replace(path, "left behind");
    }
    // Sits in the same folder, to show that clearing goes by name and does not empty the folder.
    Files::replace(Paths::agentDir() + "/notes.txt", "not ours to clear");
    // The runtime is current, so this run downloads none and must clear the remains all the same.
    ASSERT_EQ("", install());
    for (auto const& path : Leftovers) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_TRUE(leftoversGone());
    EXPECT_TRUE(fs::exists(Paths::agentDir() + "/notes.txt"));
}

TEST_F(Pipeline, TwoInstallsAtOnceTakeTurns) {
    Support::BundleCopy const bundle(sandbox);
    auto env = Support::environment();
    env["HOME"] = sandbox / "other-home";
    fs::create_directories(env["HOME"]);
    auto const firstOutput = sandbox / "first.out";
    Support::Process first(bundle.outer(), {"--install"}, env, firstOutput);
    // Wait until the first is known to be at work. Started too early, the second could go first
    // and do the download itself.
    ASSERT_TRUE(Support::waitFor(
        [&] {
            return Files::read(firstOutput).value_or("").find("Downloading") != std::string::npos;
        },
        std::chrono::seconds(30)));

    auto const second = Shell::run(bundle.outer(), {"--install"}, env);
    EXPECT_EQ(0, second.status) << second.output;
    // It waited for the first, which left it only the agent script to fetch.
    EXPECT_EQ("Waiting for another installation…\nGetting the helper…\nThe helper is installed.\n",
              second.output);
    // The limit turns a hang into a failure: no value means the process had not ended in time.
    auto const ended = first.wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value());
    // The value is a raw wait status, so a normal exit is checked before the exit code is read
    // from it.
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0)
        << Files::read(firstOutput).value_or("");

    auto const runtime = env["HOME"] + "/.orlavisto/runtime/python";
    EXPECT_TRUE(fs::exists(runtime + "/lib/python3.11/site-packages/mss/__init__.py"));
    EXPECT_TRUE(fs::exists(runtime + "/lib/python3.11/site-packages/aiortc/__init__.py"));
    EXPECT_FALSE(fs::exists(env["HOME"] + "/.orlavisto/runtime-new"));
}

} // namespace
