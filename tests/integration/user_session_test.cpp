// The graphical session's variables as the supervisor learns them from a real
// private user manager: over its bus on a kept connection, and through
// systemctl where the bus client cannot be loaded.

#include "core/shell.h"
#include "helper/user_session.h"
#include "support/joined_handshake.h"
#include "support/sandbox.h"
#include "support/user_manager.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

/// A systemctl that is not there: whatever answers did so over the bus.
constexpr char const* NoSystemctl = "/nonexistent/systemctl";
constexpr char const* NoLibrary = "libsystemd-not-here.so.0";

int setEnvironment(Support::UserManager const& manager, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--user");
    return Shell::run("/usr/bin/systemctl", arguments, manager.managerEnvironment()).status;
}

/// The manager's answer within `limit`, or absent.
bool answersWithin(std::chrono::milliseconds limit, UserSession::Sources const& sources,
                   Shell::Environment const& expected) {
    return Support::waitFor([&] { return UserSession::variablesFrom(sources) == expected; }, limit);
}

/// Skips where no user manager can run here, and fails on CI, where one must.
void cannotRun(std::string const& reason) {
    if (std::getenv("CI") != nullptr) {
        FAIL() << reason;
    }
    GTEST_SKIP() << reason;
}

// On the user's bus and, where no bus runs, on the manager's private socket:
// values as the desktop gave them, and each change seen by the next question.
TEST(UserSession, TheSessionIsReadOverTheBusAndEachChangeIsSeen) {
    for (auto const* hidden : {"systemd/private", "bus"}) {
        SCOPED_TRACE(std::string("without ") + hidden);
        Support::Sandbox const own;
        std::optional<Support::UserManager> manager;
        manager.emplace(own, own.path());
        if (!manager->reason().empty()) {
            return cannotRun(manager->reason());
        }
        // systemctl itself goes through whichever socket is left.
        std::filesystem::rename(manager->runtimeDir() + "/" + hidden,
                                manager->runtimeDir() + "/hidden");
        UserSession::Sources const sources{.runtimeDir = manager->runtimeDir(),
                                           .systemctl = NoSystemctl};
        EXPECT_TRUE(answersWithin(3s, sources, {})) << hidden;

        std::string const cookies = own.path() + "/zo\xC3\xAB \"d\" it's\\\n/.Xauthority";
        ASSERT_EQ(0, setEnvironment(*manager, {"set-environment", "DISPLAY=:7",
                                               "XAUTHORITY=" + cookies, "HOME=/elsewhere"}));
        EXPECT_TRUE(answersWithin(3s, sources, {{"DISPLAY", ":7"}, {"XAUTHORITY", cookies}}));

        ASSERT_EQ(0, setEnvironment(*manager, {"unset-environment", "XAUTHORITY"}));
        ASSERT_EQ(
            0, setEnvironment(*manager, {"set-environment", "DISPLAY=:8", "XDG_SESSION_TYPE=x11"}));
        EXPECT_TRUE(answersWithin(3s, sources, {{"DISPLAY", ":8"}, {"XDG_SESSION_TYPE", "x11"}}));
    }
}

// Without the bus client the question goes to systemctl; without both there
// is no answer, which the supervisor reads as "keep the last one".
TEST(UserSession, WithoutTheBusClientSystemctlAnswers) {
    Support::Sandbox const sandbox;
    std::optional<Support::UserManager> manager;
    manager.emplace(sandbox, sandbox.path());
    if (!manager->reason().empty()) {
        return cannotRun(manager->reason());
    }
    ASSERT_EQ(0, setEnvironment(*manager, {"set-environment", "DISPLAY=$'not:quoted' :9"}));
    Shell::Environment const session{{"DISPLAY", "$'not:quoted' :9"}};
    struct Case {
        char const* library;
        char const* systemctl;
        std::optional<Shell::Environment> expected;
    };
    Case const Cases[] = {
        {"libsystemd.so.0", NoSystemctl, session},
        {NoLibrary, "/usr/bin/systemctl", session},
        {NoLibrary, NoSystemctl, std::nullopt},
        {"libsystemd.so.0", "/usr/bin/systemctl", session},
    };
    for (auto const& [library, systemctl, expected] : Cases) {
        EXPECT_EQ(expected, UserSession::variablesFrom({.runtimeDir = manager->runtimeDir(),
                                                        .busLibrary = library,
                                                        .systemctl = systemctl}))
            << library << " " << systemctl;
    }
}

// On the private socket, a first call that arrives in one read with the
// handshake's end is left unread until more bytes come (systemd 252): the
// question is answered all the same, well within its time limit, and later
// ones go over the same connection.
TEST(UserSession, AFirstCallLeftUnreadOnThePrivateSocketHoldsNothingUp) {
    Support::Sandbox const sandbox;
    std::optional<Support::UserManager> manager;
    manager.emplace(sandbox, sandbox.path());
    if (!manager->reason().empty()) {
        return cannotRun(manager->reason());
    }
    ASSERT_EQ(0, setEnvironment(*manager, {"set-environment", "DISPLAY=:4"}));
    Support::Sandbox const runtime;
    std::filesystem::create_directories(runtime / "systemd");
    Support::JoinedHandshake const relay(runtime / "systemd/private",
                                         manager->runtimeDir() + "/systemd/private");
    ASSERT_TRUE(relay.ready());
    UserSession::Sources const sources{.runtimeDir = runtime.path(), .systemctl = NoSystemctl};

    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ((Shell::Environment{{"DISPLAY", ":4"}}), UserSession::variablesFrom(sources));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_GT(relay.joined(), 0);
    ASSERT_EQ(0, setEnvironment(*manager, {"set-environment", "DISPLAY=:5"}));
    EXPECT_EQ((Shell::Environment{{"DISPLAY", ":5"}}), UserSession::variablesFrom(sources));
}

// A manager that stops answering holds the question no longer than the time
// limit that systemctl alone had; once it answers again, so does the bus.
TEST(UserSession, AStoppedManagerHoldsTheQuestionAtMostThreeSeconds) {
    Support::Sandbox const sandbox;
    std::optional<Support::UserManager> manager;
    manager.emplace(sandbox, sandbox.path());
    if (!manager->reason().empty()) {
        return cannotRun(manager->reason());
    }
    UserSession::Sources const sources{.runtimeDir = manager->runtimeDir()};
    ASSERT_EQ(0, setEnvironment(*manager, {"set-environment", "DISPLAY=:3"}));
    ASSERT_TRUE(answersWithin(3s, sources, {{"DISPLAY", ":3"}}));

    ASSERT_EQ(0, ::kill(manager->pid(), SIGSTOP));
    auto const started = std::chrono::steady_clock::now();
    auto const answer = UserSession::variablesFrom(sources);
    auto const took = std::chrono::steady_clock::now() - started;
    ::kill(manager->pid(), SIGCONT);
    EXPECT_EQ(std::nullopt, answer);
    EXPECT_LT(took, 3500ms);
    EXPECT_TRUE(answersWithin(5s, {.runtimeDir = manager->runtimeDir(), .systemctl = NoSystemctl},
                              {{"DISPLAY", ":3"}}));
}

} // namespace
