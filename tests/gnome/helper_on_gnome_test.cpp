// The helper on a real GNOME Wayland login, end to end: its job runs under
// the private user manager, `OrlaVisto --allow` has the desktop ask, a user
// answers through the accessibility tree, and the agent gets frames of the
// virtual monitor and moves a real window's pointer. GNOME 43's remote
// control cannot be remembered: the screen comes back by itself, and remote
// control is asked once after each new login. GNOME 48 asks one question for
// both and remembers both, across restarts and logins.

#include "agent/systemd_service.h"
#include "core/files.h"
#include "core/shell.h"
#include "core/texts.h"
#include "desktop_fixture.h"
#include "installer/installer.h"
#include "support/agent.h"
#include "support/typing_texts.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Helper : public Support::DesktopTest {
  protected:
    void SetUp() override {
        agent.emplace(sandbox);
        home = agent->home;
        auto const units = home + "/.config/systemd/user";
        fs::create_directories(units);
        Files::replace(units + "/" + job, SystemdService::unitText(
                                              {{agent->bundle.helper(), agent->script, "--tray"}}));
        Files::replace(home + "/.orlavisto-agent.json", R"({"relay":"r"})", 0600);
        // Installed and linked as far as the window can tell, without the
        // minutes a real runtime takes: the job runs on Debian's Python.
        auto const runtime = home + "/.orlavisto/runtime";
        fs::create_directories(runtime + "/python/bin");
        Files::replace(runtime + "/python/bin/python3", "#!/bin/sh\n", 0755);
        Files::replace(runtime + "/ready.json", nlohmann::json{{"runtime", Installer::runtimeID},
                                                               {"packages", Installer::packagesID}}
                                                    .dump());
        Support::DesktopTest::SetUp();
    }

    /// Starts the job with `script` as the agent, as a login's manager does.
    void startJob(std::string const& script) {
        fs::copy_file(script, agent->script, fs::copy_options::overwrite_existing);
        ASSERT_EQ(0, systemctl({"start", job}).status);
        ASSERT_TRUE(Support::waitFor([&] { return status().contains("portal"); }, 30s))
            << status().dump() << log();
    }

    Shell::Result systemctl(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "--user");
        return Shell::run("/usr/bin/systemctl", arguments, manager->managerEnvironment(), 60s);
    }

    /// The job's main process: the supervisor.
    int supervisor() const {
        auto const pid = systemctl({"show", "--property=MainPID", "--value", job}).output;
        return pid.empty() ? 0 : std::stoi(pid);
    }

    /// The status file as the running job's supervisor wrote it; null before.
    nlohmann::json current() const {
        auto now = status();
        return now.is_object() && now["supervisor"] == supervisor() ? now
                                                                    : nlohmann::json::object();
    }

    /// The window's command, run by the user on this desktop.
    Shell::Result command(std::string const& name) const {
        return Shell::run(agent->bundle.outer(), {name}, stack->environment(), 180s);
    }

    nlohmann::json status() const {
        return nlohmann::json::parse(Files::read(home + "/.orlavisto/status.json").value_or(""),
                                     nullptr, false);
    }

    std::string log() const {
        return Files::read(manager->runtimeDir() + "/orlavisto-agent.log").value_or("");
    }

    /// The stored grant: the only file in the home that holds a restore token.
    std::optional<std::string> grant() const {
        for (auto const& entry : fs::recursive_directory_iterator(home + "/.orlavisto")) {
            if (entry.path().filename().string().find("portal-grant") != std::string::npos) {
                return entry.path().string();
            }
        }
        for (auto const& entry : fs::directory_iterator(home)) {
            if (entry.path().filename().string().find("portal-grant") != std::string::npos) {
                return entry.path().string();
            }
        }
        return std::nullopt;
    }

    bool logSays(std::string const& words, std::chrono::seconds within = 60s) const {
        return Support::waitFor([&] { return log().find(words) != std::string::npos; }, within);
    }

    /// Waits for the agent's first frame of the monitor. Headless mutter at
    /// times sends no frame at all when a stream starts on a still screen
    /// (seen on 48: the helper's stream streams with its buffers, and not
    /// one comes); any change on the screen brings one, as using a desktop
    /// does, so a window is opened then.
    bool firstFrame() {
        std::string const words = "desktop frame 1280x720";
        if (logSays(words, 20s)) {
            return true;
        }
        std::cerr << "No frame yet from a still screen: a window opens.\n";
        start("text_window.py", {sandbox / ("changed-screen-" + std::to_string(++changes))},
              sandbox / "changed-screen.log");
        return logSays(words);
    }

    static size_t count(std::string const& text, std::string const& words) {
        size_t found = 0;
        for (auto at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) {
            ++found;
        }
        return found;
    }

    /// Has the user grant every question of a first Allow… : the screen's
    /// and remote control's, or the one that asks for both.
    void allowEverything() {
        answer({"--answer", "share", "--remember", "yes", "--remote", "yes", "--questions",
                gnome() == 48 ? "1" : "2"});
        auto const allowed = command("--allow");
        ASSERT_EQ(0, allowed.status) << allowed.output << answers() << log() << stack->logs();
    }

    static std::string standinAgent() {
        return std::string(OV_FIXTURES) + "/../../tools/standin/data/orlavisto.py";
    }
    static std::string desktopAgent() { return std::string(OV_FIXTURES) + "/desktop_agent.py"; }
    static std::string orderedAgent() { return std::string(OV_FIXTURES) + "/ordered_agent.py"; }

    /// Has the ordered agent call orlavisto_desktop's `name`; its answer.
    nlohmann::json order(std::string const& name,
                         nlohmann::json arguments = nlohmann::json::array()) {
        arguments.insert(arguments.begin(), name);
        auto const folder = home + "/orders";
        fs::create_directories(folder);
        auto const number = std::to_string(++orders);
        Files::replace(folder + "/" + number + ".json", arguments.dump());
        auto const answer = folder + "/" + number + ".answer";
        Support::waitFor([&] { return fs::exists(answer); }, 60s);
        return nlohmann::json::parse(Files::read(answer).value_or(""), nullptr, false);
    }

    /// Starts the window that logs its input, full screen, and waits for it.
    std::string observe() {
        auto const seen = sandbox / "observer.log";
        start("input_observer.py", {}, seen);
        EXPECT_TRUE(Support::waitFor(
            [&] { return Files::read(seen).value_or("").find("mapped") != std::string::npos; },
            20s));
        return seen;
    }

    std::string const job = "com.orlavisto.agent.service";
    std::optional<Support::AgentHome> agent;
    int orders = 0;
    int changes = 0;
};

class OnEachGnome : public Support::OnEachGnome<Helper> {};
INSTANTIATE_TEST_SUITE_P(, OnEachGnome, ::testing::ValuesIn(Support::gnomes), Support::gnomeName);

TEST_P(OnEachGnome, AllowAsksOnceAndTheAgentGetsFramesOfTheMonitor) {
    startJob(standinAgent());
    EXPECT_EQ("none", status()["portal"]["answer"]) << status().dump();

    allowEverything();
    auto now = status();
    EXPECT_EQ(true, now["screen"]) << now.dump();
    EXPECT_EQ(true, now["input"]) << now.dump();
    EXPECT_EQ("granted", now["portal"]["answer"]) << now.dump();
    EXPECT_EQ(true, now["portal"]["control"]) << now.dump();
    EXPECT_EQ(gnome() == 48, now["portal"]["remembered"]) << now.dump();
    EXPECT_EQ(gnome() == 48 ? 0u : 1u, count(answers(), screenQuestion())) << answers();
    EXPECT_EQ(1u, count(answers(), remoteQuestion())) << answers();
    EXPECT_TRUE(firstFrame()) << log();

    auto const stored = grant();
    ASSERT_TRUE(stored.has_value());
    struct stat info {};
    ::stat(stored->c_str(), &info);
    EXPECT_EQ(0600u, info.st_mode & 0777);
    auto const saved = nlohmann::json::parse(Files::read(*stored).value_or(""), nullptr, false);
    // GNOME 48 restores screen and control with one token.
    EXPECT_EQ(36u, saved.value(gnome() == 48 ? "restore_token" : "screen_token", "").size())
        << saved.dump();
}

TEST_P(OnEachGnome, TheAgentsPointerClickAndKeysReachAWindow) {
    auto const seen = observe();
    ASSERT_FALSE(HasFailure());
    startJob(desktopAgent());
    allowEverything();
    ASSERT_TRUE(logSays("desktop frame 1280x720")) << log();
    // Read where mutter drew it, not from a copy.
    EXPECT_TRUE(logSays("mutter-screen-cast-memfd")) << log();
    Files::replace(home + "/drive-input", "");
    ASSERT_TRUE(logSays("input sent")) << log();
    auto const window = [&] { return Files::read(seen).value_or(""); };
    EXPECT_TRUE(Support::waitFor([&] { return window().find(" c\n") != std::string::npos; }, 5s))
        << window() << log();
    EXPECT_NE(std::string::npos, window().find("motion 200 150")) << window();
    EXPECT_NE(std::string::npos, window().find("button 1 200 150")) << window();
    EXPECT_NE(std::string::npos, window().find(" b\n")) << window();

    // This desktop puts the pointer beside the pixels: where it was aimed,
    // with its shape (Adwaita's, 24 pixels at scale 1). Headless mutter sends
    // a new frame with each move as well: a move over a still screen without
    // one is the stand-in's to show.
    for (auto const* at : {"400,300", "640,360"}) {
        EXPECT_TRUE(logSays(std::string("desktop cursor ") + at +
                                " visible image 24x24 hotspot inside True bytes True",
                            20s))
            << log();
    }
}

// Each layout is a login of its own, as the compositor reads it at start.
// What the layout lacks is entered by its code, which the GTK window takes;
// where even that cannot be done, nothing is typed and the agent is told.
TEST_P(OnEachGnome, TypesTextExactlyOnGermanAndFrenchLayouts) {
    struct Case {
        char const* layout;
        std::string text;
        char const* error; // part of the ValueError, or "" when all is typed
    };
    // AZERTY's digits are shifted, and GTK ends an entry by code when the
    // compositor lets go of that Shift: "Ç" (U+00C7) cannot be typed there.
    std::vector<Case> cases{{"fr", "Ca coûte 5 € à Noël; AZERTY & 123 @{}ß ÿ\n", ""}};
    for (auto const& [layout, text] : Support::layoutTexts()) {
        if (std::string_view(layout) == "de") {
            cases.insert(cases.begin(), {layout, text, ""});
        } else if (std::string_view(layout) == "fr") {
            cases.push_back({layout, text, "'Ç'"});
        }
    }
    auto const typed = sandbox / "typed";
    auto const done = home + "/typed.json";
    bool first = true;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.text);
        desktop.layout = c.layout;
        newLogin();
        ASSERT_FALSE(HasFatalFailure());
        if (first) {
            startJob(std::string(OV_FIXTURES) + "/typing_agent.py");
            allowEverything();
        } else {
            // The screen comes back unasked; control is asked once a login
            // where the desktop does not remember it with the screen.
            if (gnome() == 43) {
                answer({"--answer", "share", "--remote", "yes", "--questions", "1"});
            }
            startJob(std::string(OV_FIXTURES) + "/typing_agent.py");
        }
        first = false;
        ASSERT_TRUE(logSays("typing ready")) << log() << answers();
        std::filesystem::remove(typed);
        std::filesystem::remove(typed + ".ready");
        std::filesystem::remove(done);
        start("text_window.py", {typed}, sandbox / "window.log");
        ASSERT_TRUE(Support::waitFor([&] { return fs::exists(typed + ".ready"); }, 30s));

        Files::replace(home + "/type-text", c.text);
        ASSERT_TRUE(Support::waitFor([&] { return fs::exists(done); }, 60s)) << log();
        auto const seen = nlohmann::json::parse(Files::read(done).value_or(""), nullptr, false);
        if (*c.error) {
            ASSERT_TRUE(seen.contains("error")) << seen;
            EXPECT_NE(std::string::npos, seen["error"].get<std::string>().find(c.error)) << seen;
            // Typed next, alone: nothing of the refused text went before it.
            fs::remove(done);
            Files::replace(home + "/type-text", "AZERTY & 123");
            ASSERT_TRUE(Support::waitFor([&] { return fs::exists(done); }, 60s)) << log();
            Support::waitFor([&] { return Files::read(typed).value_or("") == "AZERTY & 123"; },
                             10s);
            EXPECT_EQ("AZERTY & 123", Files::read(typed).value_or("")) << log();
        } else {
            EXPECT_EQ(true, seen.value("accepted", false)) << seen;
            Support::waitFor([&] { return Files::read(typed).value_or("") == c.text; }, 10s);
            EXPECT_EQ(c.text, Files::read(typed).value_or("")) << log() << stack->logs();
        }
    }
}

TEST_F(Helper, AProcessAnEndedAgentLeftBehindLosesTheChannel) {
    startJob(std::string(OV_FIXTURES) + "/escaping_agent.py");
    allowEverything();
    // The first run ends, leaving a process outside its group that ignores
    // SIGTERM; the supervisor closes the channel that process still holds.
    EXPECT_TRUE(logSays("left behind: channel closed", 30s)) << log();
    EXPECT_TRUE(Support::waitFor([&] { return count(log(), "desktop frame 1280x720") == 2; }, 60s))
        << log();
}

TEST_P(OnEachGnome, ARestartAsksNothingAndANewLoginAsksOnlyWhatTheDesktopForgot) {
    startJob(standinAgent());
    allowEverything();
    ASSERT_TRUE(firstFrame()) << log();
    bool const remembers = gnome() == 48;

    // The same login: the screen comes back unasked, remote control too.
    auto const before = supervisor();
    auto& watcher = answer({"--none-within", "10"});
    ASSERT_EQ(0, systemctl({"restart", job}).status);
    EXPECT_TRUE(Support::waitFor(
        [&] {
            auto now = current();
            return supervisor() != before && now["screen"] == true &&
                   now["portal"]["answer"] == "granted" && now["input"] == remembers;
        },
        30s))
        << status().dump() << log();
    // GNOME 43 does not remember remote control, and it was asked in this
    // login; GNOME 48 restored it with the screen.
    EXPECT_EQ(remembers, current()["input"]) << status().dump();
    EXPECT_EQ(0, watcher.wait(30s).value_or(-1)) << answers();

    // A new login: GNOME 43 has no login mark yet, so the helper asks for
    // remote control once by itself; the screen needs no question. GNOME 48
    // asks nothing at all.
    Files::replace(sandbox / "answers.log", "");
    newLogin();
    ASSERT_FALSE(HasFatalFailure());
    if (remembers) {
        answer({"--none-within", "15"});
    } else {
        answer({"--answer", "share", "--remote", "yes", "--questions", "1"});
    }
    startJob(standinAgent());
    EXPECT_TRUE(Support::waitFor(
        [&] {
            auto now = current();
            return now["screen"] == true && now["input"] == true &&
                   now["portal"]["answer"] == "granted";
        },
        60s))
        << status().dump() << answers() << log();
    EXPECT_TRUE(firstFrame()) << log() << status().dump() << stack->logs();
    EXPECT_EQ(remembers ? 0u : 1u, count(answers(), remoteQuestion())) << answers();
    EXPECT_EQ(0u, count(answers(), screenQuestion())) << answers();

    // Once in a login: a restart within it asks nothing more.
    Files::replace(sandbox / "answers.log", "");
    auto& quiet = answer({"--none-within", "10"});
    ASSERT_EQ(0, systemctl({"restart", job}).status);
    EXPECT_EQ(0, quiet.wait(30s).value_or(-1)) << answers();
}

TEST_P(OnEachGnome, WhatAKilledAgentHeldIsReleased) {
    auto const seen = observe();
    ASSERT_FALSE(HasFailure());
    startJob(orderedAgent());
    allowEverything();
    ASSERT_TRUE(logSays("desktop frame 1280x720")) << log();
    auto const window = [&] { return Files::read(seen).value_or(""); };
    // The desktop makes its virtual pointer on the first event, and loses
    // a click that comes before the window has the pointer.
    for (int x : {390, 395, 400}) {
        order("pointer", {x, 300});
    }
    ASSERT_TRUE(
        Support::waitFor([&] { return window().find("motion 400 300") != std::string::npos; }, 5s))
        << window();
    auto const pid = order("pid");
    // Likewise its virtual keyboard, and the window has the keyboard's focus
    // only once there is one: a first key makes it.
    order("key", {0xffe3, true}); // Control_L
    order("key", {0xffe3, false});
    ASSERT_TRUE(
        Support::waitFor([&] { return window().find("focus-in") != std::string::npos; }, 5s))
        << window();
    ASSERT_EQ(true, order("button", {1, true})) << log();
    ASSERT_EQ(true, order("key", {0xffe1, true})) << log(); // Shift_L
    ASSERT_TRUE(Support::waitFor(
        [&] {
            return window().find("button 1 400 300") != std::string::npos &&
                   window().find("key 50 Shift_L") != std::string::npos;
        },
        5s))
        << window();
    ASSERT_EQ(std::string::npos, window().find("button-release")) << window();
    ASSERT_EQ(std::string::npos, window().find("key-release 50")) << window();

    ::kill(pid.get<int>(), SIGKILL);
    EXPECT_TRUE(Support::waitFor(
        [&] {
            return window().find("button-release 1 400 300") != std::string::npos &&
                   window().find("key-release 50 Shift_L") != std::string::npos;
        },
        10s))
        << window() << log();
}

TEST_F(Helper, ACancelledQuestionIsReportedAndStoresNothing) {
    startJob(standinAgent());
    answer({"--answer", "cancel"});
    auto const allowed = command("--allow");
    EXPECT_EQ(1, allowed.status) << allowed.output;
    EXPECT_NE(std::string::npos, allowed.output.find(Texts::allowCancelled())) << allowed.output;
    auto now = status();
    EXPECT_EQ("cancelled", now["portal"]["answer"]) << now.dump();
    EXPECT_EQ(false, now["screen"]) << now.dump();
    EXPECT_EQ(1, now["portal"]["asks"]) << now.dump();
    EXPECT_FALSE(grant().has_value()) << *grant();
    auto const shown = command("--status");
    EXPECT_NE(std::string::npos, shown.output.find(Texts::portalCancelled())) << shown.output;
}

} // namespace
