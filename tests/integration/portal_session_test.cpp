// The portal session against the real xdg-desktop-portal, with a stand-in
// desktop behind it that answers the questions and records what reached it.

#include "desktop/channel_wire.h"
#include "desktop/grant_store.h"
#include "desktop/input_queue.h"
#include "desktop/permission_store.h"
#include "desktop/portal_session.h"
#include "support/agent_frames.h"
#include "support/portal_standin.h"
#include "support/stuck_bus.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using DesktopModule::Answer;

class PortalSessionTest : public ::testing::Test {
  protected:
    /// A desktop session: a new one is a new login (its runtime folder, and
    /// the login mark in it, start empty); the permission store's data stays.
    void login(Support::PortalStandIn::Options options = {}) {
        session.reset();
        stand.reset();
        stand = std::make_unique<Support::PortalStandIn>(sandbox.path(), options);
        ASSERT_TRUE(stand->ready()) << Files::read(sandbox / "portal.log").value_or("");
    }

    /// The supervisor's module as a new job start would make it.
    PortalSession& startModule() {
        session.reset();
        session = std::make_unique<PortalSession>(PortalSession::Options{
            stand->address(), grantFile(), sandbox / "run/orlavisto-portal-asked", [this] {
                std::lock_guard guard(lock);
                ++changes;
            }});
        EXPECT_TRUE(session->start());
        return *session;
    }

    bool waitForGrant(std::function<bool(DesktopModule::Grant const&)> const& done,
                      std::chrono::milliseconds timeout = 20s) {
        return Support::waitFor([&] { return done(session->grant()); }, timeout);
    }

    /// Asks and waits for the question to be over.
    DesktopModule::Grant askAndWait() {
        auto const before = session->grant().asks;
        session->ask();
        EXPECT_TRUE(waitForGrant(
            [&](auto const& g) { return g.asks > before && g.answer != Answer::asking; }));
        return session->grant();
    }

    std::string grantFile() const { return sandbox / "portal-grant.json"; }
    std::optional<GrantStore::Grant> stored() const { return GrantStore::read(grantFile()); }

    static bool isUuid(std::optional<std::string> const& token) {
        static std::regex const uuid(
            "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
        return token && std::regex_match(*token, uuid);
    }

    Support::Sandbox sandbox;
    std::unique_ptr<Support::PortalStandIn> stand;
    std::unique_ptr<PortalSession> session;
    std::mutex lock;
    int changes = 0;
};

TEST_F(PortalSessionTest, FirstAskGrantsScreenAndControlAndStoresTheScreenToken) {
    login();
    auto& module = startModule();
    // Without a stored grant nothing is asked by itself.
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.controlOffered; }));
    EXPECT_TRUE(stand->events("dialog").empty());
    EXPECT_FALSE(stored());

    auto const grant = askAndWait();
    EXPECT_EQ(Answer::granted, grant.answer);
    EXPECT_TRUE(grant.screen);
    EXPECT_TRUE(grant.input);
    EXPECT_EQ(1u, grant.asks);
    EXPECT_FALSE(grant.controlRemembered);
    // This front end cannot remember control: two questions in a row.
    EXPECT_EQ(1u, stand->events("dialog", "ScreenCast").size());
    EXPECT_EQ(1u, stand->events("dialog", "RemoteDesktop").size());
    // This desktop can put the pointer only into the pixels: asked for so.
    for (auto const& selected : stand->events("select_sources")) {
        EXPECT_EQ("2", selected["options"].value("cursor_mode", "")) << selected;
    }
    EXPECT_FALSE(stand->events("select_sources").empty());

    auto const store = stored();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->granted);
    EXPECT_TRUE(isUuid(store->screenToken));
    struct stat info {};
    ASSERT_EQ(0, ::stat(grantFile().c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_TRUE(GrantStore::marked(sandbox / "run/orlavisto-portal-asked"));
    {
        std::lock_guard guard(lock);
        EXPECT_GT(changes, 0);
    }

    // Input reaches the desktop's devices: pointer against the stream of
    // the control session, buttons as evdev codes, keys as keysyms.
    module.pointer(12.5, 34);
    module.button(1, true);
    module.button(3, false);
    module.button(2, true);
    // Buttons the desktop has no name for are dropped, not made a click.
    module.button(4, true);
    module.button(0, false);
    module.scroll(0, 2.5);
    module.key(0x61, true);
    ASSERT_TRUE(Support::waitFor([&] { return stand->events("input").size() >= 6; }));
    auto const input = stand->events("input");
    auto const started = stand->events("started", "RemoteDesktop");
    ASSERT_EQ(1u, started.size());
    const std::pair<std::string, nlohmann::json> Expected[] = {
        {"NotifyPointerMotionAbsolute", {started[0]["node"], 12.5, 34.0}},
        {"NotifyPointerButton", {272, 1}},
        {"NotifyPointerButton", {273, 0}},
        {"NotifyPointerButton", {274, 1}},
        {"NotifyPointerAxis", {0.0, 25.0}},
        {"NotifyKeyboardKeysym", {0x61, 1}},
    };
    for (size_t i = 0; i < std::size(Expected); ++i) {
        EXPECT_EQ(Expected[i].first, input[i]["call"]) << i;
        EXPECT_EQ(Expected[i].second, input[i]["args"]) << i;
        EXPECT_TRUE(input[i]["started"].get<bool>()) << i;
    }
    EXPECT_EQ("True", input[4]["options"]["finish"]) << input[4];
}

TEST_F(PortalSessionTest, ScreenComesBackSilentlyAndControlIsAskedOncePerLogin) {
    login();
    startModule();
    ASSERT_EQ(Answer::granted, askAndWait().answer);

    // A job restart in the same login: the screen without a question, and
    // no question for control either.
    startModule();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::granted; }));
    auto grant = session->grant();
    EXPECT_TRUE(grant.screen);
    EXPECT_FALSE(grant.input);
    EXPECT_EQ(0u, grant.asks);
    EXPECT_EQ(2u, stand->events("dialog").size());
    EXPECT_EQ(1u, stand->events("restored_without_dialog").size());
    // Each start stores the token it returned.
    EXPECT_TRUE(isUuid(stored()->screenToken));

    // A new login, with the whole desktop started again: the screen
    // silently, then control asked once by itself.
    login();
    startModule();
    ASSERT_TRUE(
        waitForGrant([](auto const& g) { return g.asks == 1 && g.answer != Answer::asking; }));
    grant = session->grant();
    EXPECT_EQ(Answer::granted, grant.answer);
    EXPECT_TRUE(grant.screen);
    EXPECT_TRUE(grant.input);
    auto const dialogs = stand->events("dialog");
    ASSERT_EQ(3u, dialogs.size());
    EXPECT_EQ("RemoteDesktop", dialogs.back()["kind"]);

    // And not again in that login.
    startModule();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::granted; }));
    EXPECT_FALSE(session->grant().input);
    EXPECT_EQ(3u, stand->events("dialog").size());
}

TEST_F(PortalSessionTest, ControlTheUserDeclinedIsNotAskedForAtTheNextLogin) {
    login();
    stand->answer("screen-only");
    startModule();
    auto grant = askAndWait();
    EXPECT_TRUE(grant.screen);
    EXPECT_FALSE(grant.input);
    EXPECT_EQ(Answer::cancelled, grant.answer);
    ASSERT_TRUE(stored());
    EXPECT_TRUE(stored()->granted);
    EXPECT_FALSE(stored()->control);

    // A new login: the screen comes back, and no question is put.
    login();
    stand->answer("screen-only");
    startModule();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::granted; }));
    grant = session->grant();
    EXPECT_TRUE(grant.screen);
    EXPECT_FALSE(grant.input);
    EXPECT_EQ(0u, grant.asks);
    EXPECT_EQ(2u, stand->events("dialog").size());
    EXPECT_EQ(1u, stand->events("restored_without_dialog").size());

    // The user's own ask still puts the question, and a yes is recorded.
    stand->answer("grant");
    grant = askAndWait();
    EXPECT_TRUE(grant.input);
    EXPECT_TRUE(stored()->control);
}

TEST_F(PortalSessionTest, ABackendThatBreaksOffIsNotTheUsersRefusalAndCanBeAskedAgain) {
    // The desktop's backend dies right after Share: the front end answers 2.
    login();
    stand->answer("crash");
    startModule();
    auto grant = askAndWait();
    EXPECT_EQ(Answer::interrupted, grant.answer);
    EXPECT_FALSE(grant.screen);
    EXPECT_FALSE(stored());
    EXPECT_TRUE(stand->events("dialog", "RemoteDesktop").empty());

    stand->answer("grant");
    grant = askAndWait();
    EXPECT_EQ(Answer::granted, grant.answer);
    EXPECT_TRUE(grant.screen);
    auto const granted = stored();
    ASSERT_TRUE(granted && granted->granted);

    // A restore whose token the desktop forgot brings the question back; a
    // break-off then keeps the grant for the next try.
    session.reset();
    stand.reset();
    std::filesystem::remove_all(sandbox / "data");
    login();
    stand->answer("crash");
    startModule();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::interrupted; }));
    EXPECT_EQ(granted, stored());
}

TEST_F(PortalSessionTest, ABusThatNeverAnswersHoldsNobodyButTheSessionsThread) {
    Support::StuckBus stuck(sandbox / "stuck-bus");
    ASSERT_TRUE(stuck.ready());
    GrantStore::write(grantFile(),
                      {std::nullopt, "4c6f1f4e-3b1e-4d43-9a4e-0e7f1f6a2b10", true, true});
    auto const began = std::chrono::steady_clock::now();
    PortalSession module({stuck.address(), grantFile(), sandbox / "asked", {}});
    EXPECT_TRUE(module.start());
    // Nothing waits for the bus: not the start, not an ask, not the grant.
    module.ask();
    EXPECT_EQ(Answer::none, module.grant().answer);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    // Given up after its deadline: unavailable, and a question is over at once.
    ASSERT_TRUE(Support::waitFor(
        [&] { return module.grant().answer == Answer::unavailable && module.grant().asks == 1; },
        15s));
    auto const before = module.grant().asks;
    module.ask();
    ASSERT_TRUE(Support::waitFor([&] { return module.grant().asks > before; }, 5s));
    EXPECT_EQ(Answer::unavailable, module.grant().answer);
}

TEST_F(PortalSessionTest, RemovalTakesTheGrantBackFromThePermissionStore) {
    login();
    startModule();
    ASSERT_EQ(Answer::granted, askAndWait().answer);
    auto const token = stored()->screenToken;
    ASSERT_TRUE(isUuid(token));
    session.reset();
    auto const remembered = [&](char const* table) {
        return Shell::run("/usr/bin/gdbus",
                          {"call", "--address", stand->address(), "--dest",
                           "org.freedesktop.impl.portal.PermissionStore", "--object-path",
                           "/org/freedesktop/impl/portal/PermissionStore", "--method",
                           "org.freedesktop.impl.portal.PermissionStore.Lookup", table, *token},
                          std::nullopt, 10s)
                   .status == 0;
    };
    ASSERT_TRUE(remembered("screencast"));

    EXPECT_TRUE(PermissionStore::forget(stand->address(), {*token}));
    for (auto const* table : PermissionStore::sharingTables) {
        EXPECT_FALSE(remembered(table)) << table;
    }
    // Deleting what is not there is no failure.
    EXPECT_TRUE(PermissionStore::forget(stand->address(), {*token}));

    // The grant the file still names is gone from the desktop too: the
    // restore brings the question back.
    login();
    startModule();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::granted; }));
    EXPECT_TRUE(stand->events("restored_without_dialog").empty());
}

TEST_F(PortalSessionTest, ADragKeepsEveryButtonAndEndsWhereThePointerStopped) {
    login();
    auto& module = startModule();
    ASSERT_EQ(Answer::granted, askAndWait().answer);

    // Far more motion than the desktop takes in while it answers.
    module.button(1, true);
    constexpr int Moves = 2000;
    for (int i = 1; i <= Moves; ++i) {
        module.pointer(i / 4.0, i / 8.0);
    }
    module.button(1, false);
    module.key(0x61, true);
    module.key(0x61, false);
    ASSERT_TRUE(Support::waitFor([&] {
        auto const input = stand->events("input");
        return !input.empty() && input.back()["call"] == "NotifyKeyboardKeysym" &&
               input.back()["args"][1] == 0;
    }));
    auto const input = stand->events("input");
    std::vector<nlohmann::json> buttons;
    std::optional<nlohmann::json> lastMotion;
    double previous = 0;
    for (auto const& event : input) {
        if (event["call"] == "NotifyPointerButton") {
            buttons.push_back(event["args"]);
        } else if (event["call"] == "NotifyPointerMotionAbsolute" && buttons.size() == 1) {
            // Coalesced, never out of order.
            EXPECT_GT(event["args"][1].get<double>(), previous);
            previous = event["args"][1].get<double>();
            lastMotion = event["args"];
        }
    }
    EXPECT_EQ((std::vector<nlohmann::json>{{272, 1}, {272, 0}}), buttons);
    ASSERT_TRUE(lastMotion);
    EXPECT_EQ(Moves / 4.0, (*lastMotion)[1]);
    EXPECT_EQ(Moves / 8.0, (*lastMotion)[2]);
}

TEST_F(PortalSessionTest, ACompositorThatNeverAnswersHoldsUpKeysOnceAndBriefly) {
    login();
    auto& module = startModule();
    ASSERT_EQ(Answer::granted, askAndWait().answer);
    // The keymap is asked of a display that takes the connection and is
    // silent; keys go as they are meanwhile.
    auto const silent = sandbox / "silent-wayland";
    int const listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, silent.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(0, ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::listen(listening, 8));
    char const* const display = std::getenv("WAYLAND_DISPLAY");
    std::optional<std::string> const before =
        display ? std::optional<std::string>(display) : std::nullopt;
    ::setenv("WAYLAND_DISPLAY", silent.c_str(), 1);
    using Clock = std::chrono::steady_clock;
    auto const began = Clock::now();
    module.key(0x61, true);
    module.key(0x61, false);
    auto const gaveUp = Clock::now();
    module.key(0x62, true);
    module.key(0x62, false);
    auto const again = Clock::now() - gaveUp;
    if (before) {
        ::setenv("WAYLAND_DISPLAY", before->c_str(), 1);
    } else {
        ::unsetenv("WAYLAND_DISPLAY");
    }
    // It was asked, once: the second key waited for nothing.
    int const asked = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(asked, 0) << "the display was never asked";
    EXPECT_LT(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC), 0);
    ::close(asked);
    ::close(listening);
    EXPECT_LT(gaveUp - began, 10s);
    EXPECT_LT(again, 1s) << "not waited for again at once";
    ASSERT_TRUE(Support::waitFor([&] { return stand->events("input").size() >= 4; }));
    std::vector<nlohmann::json> keys;
    for (auto const& event : stand->events("input")) {
        keys.push_back(event["args"]);
    }
    EXPECT_EQ((std::vector<nlohmann::json>{{0x61, 1}, {0x61, 0}, {0x62, 1}, {0x62, 0}}), keys);
}

TEST_F(PortalSessionTest, KeysAndButtonsAnAgentHoldsAreReleasedWhenTheModuleStops) {
    login();
    auto& module = startModule();
    ASSERT_EQ(Answer::granted, askAndWait().answer);
    auto const channel = module.agentChannel();
    ASSERT_GE(channel.fd, 0);
    // What an agent sends: a key and a button pressed, another key pressed
    // and released.
    ChannelWire::KeyMessage const keys[] = {{ChannelWire::Ask::key, 0x61, 1},
                                            {ChannelWire::Ask::key, 0x62, 1},
                                            {ChannelWire::Ask::key, 0x62, 0}};
    ChannelWire::ButtonMessage const button{ChannelWire::Ask::button, 1, 1};
    ASSERT_EQ(ssize_t(sizeof(keys[0])), ::send(channel.fd, &keys[0], sizeof(keys[0]), 0));
    ASSERT_EQ(ssize_t(sizeof(button)), ::send(channel.fd, &button, sizeof(button), 0));
    ASSERT_EQ(ssize_t(sizeof(keys[1])), ::send(channel.fd, &keys[1], sizeof(keys[1]), 0));
    ASSERT_EQ(ssize_t(sizeof(keys[2])), ::send(channel.fd, &keys[2], sizeof(keys[2]), 0));
    ASSERT_TRUE(Support::waitFor([&] { return stand->events("input").size() == 4; }));

    session.reset();
    ::close(channel.fd);
    // The stand-in notes each call as it answers it.
    EXPECT_TRUE(Support::waitFor([&] { return stand->events("input").size() == 6; }));
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    for (auto const& event : stand->events("input")) {
        calls.emplace_back(event["call"], event["args"]);
    }
    EXPECT_EQ((std::vector<std::pair<std::string, nlohmann::json>>{
                  {"NotifyKeyboardKeysym", {0x61, 1}},
                  {"NotifyPointerButton", {272, 1}},
                  {"NotifyKeyboardKeysym", {0x62, 1}},
                  {"NotifyKeyboardKeysym", {0x62, 0}},
                  {"NotifyKeyboardKeysym", {0x61, 0}},
                  {"NotifyPointerButton", {272, 0}},
              }),
              calls);
}

TEST_F(PortalSessionTest, ThousandsOfKeysFromAnAgentReachThePortalCompleteAndInOrder) {
    login();
    auto& module = startModule();
    ASSERT_EQ(Answer::granted, askAndWait().answer);
    auto const channel = module.agentChannel();
    ASSERT_GE(channel.fd, 0);
    // More than the portal's queue holds: the agent's sends wait for it.
    constexpr int Letters = 3000;
    std::thread agent([&] {
        for (int n = 0; n < Letters; ++n) {
            for (uint8_t const pressed : {1, 0}) {
                ChannelWire::KeyMessage const key{ChannelWire::Ask::key, uint32_t(0x61 + n % 26),
                                                  pressed};
                if (::send(channel.fd, &key, sizeof(key), MSG_NOSIGNAL) != ssize_t(sizeof(key))) {
                    return;
                }
            }
        }
    });
    EXPECT_TRUE(Support::waitFor([&] { return stand->events("input").size() >= 2 * Letters; },
                                 std::chrono::seconds(120)));
    ::shutdown(channel.fd, SHUT_RDWR); // a send still waiting ends
    agent.join();
    ::close(channel.fd);
    auto const input = stand->events("input");
    ASSERT_EQ(size_t(2 * Letters), input.size());
    for (int n = 0; n < 2 * Letters; ++n) {
        nlohmann::json const expected{0x61 + n / 2 % 26, n % 2 == 0 ? 1 : 0};
        ASSERT_EQ(expected, input[n]["args"]) << n;
    }
}

TEST_F(PortalSessionTest, AGrantTheDesktopDoesNotRememberIsNotAskedForByItself) {
    login();
    stand->answer("grant-once");
    startModule();
    auto const grant = askAndWait();
    EXPECT_EQ(Answer::granted, grant.answer);
    EXPECT_TRUE(grant.screen);
    EXPECT_FALSE(stored() && stored()->granted);

    // The next job start in a new login restores nothing and asks nothing.
    login();
    startModule();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.controlOffered; }));
    EXPECT_EQ(Answer::none, session->grant().answer);
    EXPECT_FALSE(session->grant().screen);
    EXPECT_EQ(2u, stand->events("dialog").size());
    EXPECT_TRUE(stand->events("restored_without_dialog").empty());
}

TEST_F(PortalSessionTest, AStreamThatEndsEndsTheScreenUntilItIsRestoredSilently) {
    login();
    startModule();
    ASSERT_EQ(Answer::granted, askAndWait().answer);
    auto const screen = stand->events("started", "ScreenCast");
    ASSERT_EQ(1u, screen.size());

    // The desktop's video goes away without the session being closed.
    ::kill(screen[0]["video"].get<pid_t>(), SIGTERM);
    ASSERT_TRUE(waitForGrant([](auto const& g) { return !g.screen; }));
    EXPECT_TRUE(session->grant().input);
    // The stream comes back a moment before the restore counts as answered.
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.screen && g.answer == Answer::granted; }))
        << static_cast<int>(session->grant().answer);
    EXPECT_TRUE(session->grant().input);
    EXPECT_EQ(2u, stand->events("dialog").size());
    EXPECT_EQ(1u, stand->events("restored_without_dialog").size());
}

TEST_F(PortalSessionTest, EachSessionsClosedSubscriptionGoesWithIt) {
    login();
    startModule();
    ASSERT_EQ(Answer::granted, askAndWait().answer);
    // The bus's own count of match rules on the sessions' Closed signal.
    auto const closedRules = [&] {
        auto const rules =
            Shell::run("/usr/bin/gdbus",
                       {"call", "--address", stand->address(), "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.Debug.Stats.GetAllMatchRules"},
                       std::nullopt, 10s)
                .output;
        std::string const rule = "interface='org.freedesktop.portal.Session',member='Closed'";
        size_t count = 0;
        for (auto at = rules.find(rule); at != std::string::npos; at = rules.find(rule, at + 1)) {
            ++count;
        }
        return count;
    };
    auto const held = closedRules();
    EXPECT_GE(held, 2u);

    // The stream ends and the screen's session is made anew, twice.
    for (int round = 0; round < 2; ++round) {
        auto const screen = stand->events("started", "ScreenCast");
        ::kill(screen.back()["video"].get<pid_t>(), SIGTERM);
        ASSERT_TRUE(waitForGrant([](auto const& g) { return !g.screen; }));
        ASSERT_TRUE(waitForGrant([](auto const& g) { return g.screen; }));
    }
    EXPECT_EQ(held, closedRules());
}

TEST_F(PortalSessionTest, RefusedQuestionsStoreNothing) {
    const std::pair<char const*, Answer> Cases[] = {
        {"cancel", Answer::cancelled},
        // Code 2, "ended some other way", from the backend or for its crash.
        {"deny", Answer::interrupted},
        {"crash", Answer::interrupted},
    };
    for (auto const& [policy, answer] : Cases) {
        login();
        stand->answer(policy);
        startModule();
        auto const grant = askAndWait();
        EXPECT_EQ(answer, grant.answer) << policy;
        EXPECT_FALSE(grant.screen) << policy;
        EXPECT_FALSE(grant.input) << policy;
        EXPECT_FALSE(stored()) << policy;
        // The screen was refused: control was not asked for at all.
        EXPECT_TRUE(stand->events("dialog", "RemoteDesktop").empty()) << policy;
    }
}

TEST_F(PortalSessionTest, ATokenThePortalRejectsIsDroppedAndTheUserAskedAgain) {
    login();
    // Not a UUID: the front end refuses the call itself.
    GrantStore::write(grantFile(), {std::nullopt, "not-a-token", true});
    GrantStore::mark(sandbox / "run/orlavisto-portal-asked");
    startModule();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::granted; }));
    EXPECT_TRUE(session->grant().screen);
    EXPECT_EQ(1u, stand->events("dialog", "ScreenCast").size());
    EXPECT_TRUE(isUuid(stored()->screenToken));
}

TEST_F(PortalSessionTest, AWipedPermissionStoreBringsTheQuestionBackAndARefusalDropsTheGrant) {
    login();
    startModule();
    ASSERT_EQ(Answer::granted, askAndWait().answer);
    session.reset();
    stand.reset();
    std::filesystem::remove_all(sandbox / "data");

    login();
    stand->answer("cancel");
    GrantStore::mark(sandbox / "run/orlavisto-portal-asked");
    startModule();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::cancelled; }));
    EXPECT_FALSE(session->grant().screen);
    auto const store = stored();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->granted);
    EXPECT_FALSE(store->screenToken);
}

TEST_F(PortalSessionTest, ADesktopWithoutRemoteControlSharesTheScreenOnly) {
    login({.remote = false});
    startModule();
    auto const grant = askAndWait();
    EXPECT_EQ(Answer::granted, grant.answer);
    EXPECT_TRUE(grant.screen);
    EXPECT_FALSE(grant.input);
    EXPECT_FALSE(grant.controlOffered);
    EXPECT_EQ(1u, stand->events("dialog").size());
    EXPECT_TRUE(isUuid(stored()->screenToken));
}

TEST_F(PortalSessionTest, ADesktopThatDoesNotShareItsScreenIsUnsupported) {
    login({.sharing = false});
    startModule();
    auto const grant = askAndWait();
    EXPECT_EQ(Answer::unsupported, grant.answer);
    EXPECT_EQ(1u, grant.asks);
    EXPECT_FALSE(grant.screen);
    EXPECT_FALSE(grant.controlOffered);
    EXPECT_TRUE(stand->events("dialog").empty());
}

TEST_F(PortalSessionTest, APortalThatGoesAwayIsReportedAndItsReturnRestoresTheGrant) {
    login();
    startModule();
    ASSERT_EQ(Answer::granted, askAndWait().answer);

    stand->stopPortal();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::unavailable; }));
    EXPECT_FALSE(session->grant().screen);
    EXPECT_FALSE(session->grant().input);
    // Input has nowhere to go now.
    auto const inputs = stand->events("input").size();
    session->pointer(1, 1);

    stand->startPortal();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::granted; }));
    EXPECT_TRUE(session->grant().screen);
    EXPECT_EQ(2u, stand->events("dialog").size());
    EXPECT_EQ(1u, stand->events("restored_without_dialog").size());
    EXPECT_EQ(inputs, stand->events("input").size());
}

TEST_F(PortalSessionTest, APortalThatGoesAwayIsStartedAgainByTheRestore) {
    login();
    startModule();
    ASSERT_EQ(Answer::granted, askAndWait().answer);

    // Nobody starts it again: the restore's own call does, where the bus
    // starts the portal on demand.
    stand->stopPortal();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::unavailable; }));
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::granted; }));
    EXPECT_TRUE(session->grant().screen);
    EXPECT_EQ(2u, stand->events("dialog").size());
    EXPECT_EQ(1u, stand->events("restored_without_dialog").size());
}

TEST_F(PortalSessionTest, RemoteDesktopTwoRemembersControlWithTheScreenInOneQuestion) {
    login({.rememberingControl = true});
    auto& module = startModule();
    auto grant = askAndWait();
    ASSERT_EQ(Answer::granted, grant.answer) << Files::read(sandbox / "portal.log").value_or("");
    EXPECT_TRUE(grant.screen);
    EXPECT_TRUE(grant.input);
    EXPECT_TRUE(grant.controlRemembered);
    auto const dialogs = stand->events("dialog");
    ASSERT_EQ(1u, dialogs.size());
    EXPECT_EQ("RemoteDesktop", dialogs[0]["kind"]);
    ASSERT_TRUE(isUuid(stored()->restoreToken));
    EXPECT_FALSE(stored()->screenToken);
    module.pointer(5, 6);
    ASSERT_TRUE(Support::waitFor([&] { return stand->events("input").size() == 1; }));
    EXPECT_EQ(stand->events("started")[0]["node"], stand->events("input")[0]["args"][0]);

    // A new login: both come back without a question, with a new token.
    auto const first = stored()->restoreToken;
    login({.rememberingControl = true});
    startModule();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::granted; }));
    grant = session->grant();
    EXPECT_TRUE(grant.screen);
    EXPECT_TRUE(grant.input);
    EXPECT_EQ(0u, grant.asks);
    EXPECT_EQ(1u, stand->events("dialog").size());
    EXPECT_EQ(1u, stand->events("restored_without_dialog").size());
    EXPECT_TRUE(isUuid(stored()->restoreToken));
    EXPECT_NE(first, stored()->restoreToken);

    // A token the portal refuses is dropped, and the user asked again.
    GrantStore::write(grantFile(), {"not-a-token", std::nullopt, true});
    startModule();
    ASSERT_TRUE(waitForGrant([](auto const& g) { return g.answer == Answer::granted; }));
    EXPECT_EQ(2u, stand->events("dialog").size());
    EXPECT_TRUE(isUuid(stored()->restoreToken));
}

TEST_F(PortalSessionTest, PointerPositionsInFramePixelsReachTheDesktopInTheStreamsOwnCoordinates) {
    // The stand-in desktop counts absolute motion as KDE does: in the
    // stream's logical size, which is smaller than the frame at a scale
    // above 1; before Plasma 6.6 the answer has no position.
    struct Case {
        char const* what;
        nlohmann::json monitor;
        double x, y;
        double streamX, streamY;
    };
    Case const cases[] = {
        {"scale 1", {{"frame", {640, 360}}, {"size", {640, 360}}}, 320, 180, 320, 180},
        {"scale 2", {{"frame", {1280, 720}}, {"size", {640, 360}}}, 1000, 600, 500, 300},
        {"scale 1.5", {{"frame", {960, 540}}, {"size", {640, 360}}}, 900, 450, 600, 300},
        {"scale 1.5, no position",
         {{"frame", {960, 540}}, {"size", {640, 360}}, {"position", nullptr}},
         900,
         450,
         600,
         300},
        {"scale 2, past the corner",
         {{"frame", {1280, 720}}, {"size", {640, 360}}},
         5000,
         -3,
         std::nextafter(640.0, 0.0),
         0},
    };
    login();
    for (auto const& c : cases) {
        stand->share({{"ScreenCast", c.monitor}, {"RemoteDesktop", c.monitor}});
        std::filesystem::remove(grantFile());
        std::filesystem::remove(sandbox / "run/orlavisto-portal-asked");
        auto& module = startModule();
        ASSERT_TRUE(askAndWait().input) << c.what;
        auto const channel = module.agentChannel();
        ASSERT_TRUE(Support::frameArrives(channel)) << c.what;
        module.pointer(c.x, c.y);
        auto const control = stand->events("started", "RemoteDesktop").back()["node"];
        ASSERT_TRUE(Support::waitFor([&] {
            auto const input = stand->events("input");
            return !input.empty() && input.back()["args"][0] == control;
        })) << c.what;
        auto const args = stand->events("input").back()["args"];
        EXPECT_EQ(c.streamX, args[1].get<double>()) << c.what;
        EXPECT_EQ(c.streamY, args[2].get<double>()) << c.what;
        ::close(channel.fd);
    }
}

TEST_F(PortalSessionTest, ControlOnAMonitorTheGlassesDoNotShowIsLetGoUntilAskedAgain) {
    login();
    nlohmann::json const left{{"size", {640, 360}}, {"position", {0, 0}}};
    nlohmann::json const right{{"size", {640, 360}}, {"position", {640, 0}}};
    stand->share({{"ScreenCast", left}, {"RemoteDesktop", right}});
    auto& module = startModule();
    auto grant = askAndWait();
    EXPECT_TRUE(grant.screen);
    EXPECT_FALSE(grant.input);
    EXPECT_TRUE(grant.controlElsewhere);
    EXPECT_TRUE(Support::waitFor([&] { return stand->events("session_closed").size() == 1; }));
    module.pointer(10, 10);
    module.button(1, true);
    module.button(1, false);

    // Asked again, the user picks the shared monitor.
    stand->share({{"ScreenCast", left}, {"RemoteDesktop", left}});
    grant = askAndWait();
    EXPECT_TRUE(grant.input);
    EXPECT_FALSE(grant.controlElsewhere);
    module.pointer(20, 30);
    ASSERT_TRUE(Support::waitFor([&] { return !stand->events("input").empty(); }));
    auto const input = stand->events("input");
    ASSERT_EQ(1u, input.size());
    EXPECT_EQ(stand->events("started", "RemoteDesktop").back()["node"], input[0]["args"][0]);
    EXPECT_EQ(20, input[0]["args"][1]);
}

TEST(InputQueue, MotionsCoalesceButtonsAndKeysStayAndOneCallIsInFlight) {
    InputQueue queue;
    auto const motion = [](double x) { return g_variant_new("(d)", x); };
    auto const press = [](int32_t code) { return g_variant_new("(i)", code); };
    // The first call starts the flight; later ones only wait.
    EXPECT_TRUE(queue.push(InputQueue::MotionAbsolute, motion(1)));
    EXPECT_FALSE(queue.push(InputQueue::MotionAbsolute, motion(2)));
    EXPECT_FALSE(queue.push("NotifyPointerButton", press(272)));
    EXPECT_FALSE(queue.push(InputQueue::MotionAbsolute, motion(3)));
    EXPECT_FALSE(queue.push(InputQueue::MotionAbsolute, motion(4)));
    EXPECT_FALSE(queue.push("NotifyPointerButton", press(273)));
    std::vector<std::string> sent;
    while (auto call = queue.next()) {
        gchar* printed = g_variant_print(call->second, FALSE);
        sent.push_back(std::string(call->first) + printed);
        g_free(printed);
        g_variant_unref(call->second);
    }
    EXPECT_EQ((std::vector<std::string>{
                  "NotifyPointerMotionAbsolute(2.0,)", "NotifyPointerButton(272,)",
                  "NotifyPointerMotionAbsolute(4.0,)", "NotifyPointerButton(273,)"}),
              sent);
    // Drained: the flight ended, and the next call starts one again.
    EXPECT_TRUE(queue.push("NotifyKeyboardKeysym", press(0x61)));

    // A desktop that fell behind: the queue says so, and still drops
    // nothing (the agents' channels stop being read instead).
    for (size_t i = queue.size(); i < InputQueue::Backlog; ++i) {
        EXPECT_FALSE(queue.full());
        queue.push("NotifyKeyboardKeysym", press(0x61));
    }
    EXPECT_TRUE(queue.full());
    queue.push("NotifyKeyboardKeysym", press(0x62));
    EXPECT_EQ(InputQueue::Backlog + 1, queue.size());
}

} // namespace
