// The real GNOME desktop that the Wayland tests stand on, proved with a plain
// portal client before any of our code meets it: a granted screen gives a
// frame of the virtual monitor, a remembered grant comes back with nobody
// answering, remote input reaches a window, and a cancelled question is a
// refusal. The grant, frames and input hold on GNOME 43 and GNOME 48 alike.

#include "core/files.h"
#include "core/shell.h"
#include "desktop_fixture.h"

#include <gtest/gtest.h>
#include <iostream>

namespace {

using namespace std::chrono_literals;

class Desktop : public Support::DesktopTest {};
class OnEachDesktop : public Support::OnEachGnome<Desktop> {};
INSTANTIATE_TEST_SUITE_P(, OnEachDesktop, ::testing::ValuesIn(Support::gnomes), Support::gnomeName);

TEST_P(OnEachDesktop, AGrantedScreenGivesAFrameOfTheMonitorAndComesBackUnasked) {
    std::cout << "GNOME " << gnome() << " started in " << stack->startTime().count() << " ms\n";
    auto& answerer = answer({"--answer", "share"});
    auto const token = sandbox / "token";
    auto const first =
        client({"--persist", "2", "--token-file", token, "--grab", sandbox / "frame.png"});
    ASSERT_EQ(0, first.status) << first.output << answers() << stack->logs();
    EXPECT_NE(std::string::npos, first.output.find("stream "));
    EXPECT_NE(std::string::npos, first.output.find(" 1280x720\n")) << first.output;
    EXPECT_EQ(pngSize(sandbox / "frame.png"), "1280x720") << first.output;
    EXPECT_EQ(36u, Files::read(token).value_or("").size()) << first.output;
    EXPECT_TRUE(answerer.wait(10s).has_value()) << answers();
    EXPECT_NE(std::string::npos, answers().find(screenQuestion())) << answers();

    // Nobody answers now: the remembered grant must do.
    auto const again = client({"--persist", "2", "--token-file", token}, 15);
    EXPECT_EQ(0, again.status) << again.output;
}

TEST_F(Desktop, WhatTheManagerStartsFindsThisDesktop) {
    auto const seen = Shell::run("/usr/bin/systemctl", {"--user", "show-environment"},
                                 manager->managerEnvironment());
    for (auto const& [name, value] : Support::DesktopStack::session()) {
        EXPECT_NE(std::string::npos, seen.output.find(name + "=" + value + "\n")) << seen.output;
    }
    EXPECT_NE(std::string::npos, seen.output.find("DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                                  manager->runtimeDir() + "/bus\n"))
        << seen.output;
}

TEST_P(OnEachDesktop, RemoteInputReachesAWindowOnTheDesktop) {
    auto const seen = sandbox / "observer.log";
    auto& window = start("input_observer.py", {}, seen);
    ASSERT_TRUE(Support::waitFor(
        [&] { return Files::read(seen).value_or("").find("mapped") != std::string::npos; }, 20s))
        << Files::read(seen).value_or("") << window.running();

    answer({"--answer", "share", "--remote", "yes"});
    auto const sent = client({"--remote", "--input"});
    ASSERT_EQ(0, sent.status) << sent.output << answers() << stack->logs();
    EXPECT_NE(std::string::npos, sent.output.find("devices 3")) << sent.output;
    EXPECT_NE(std::string::npos, answers().find(remoteQuestion())) << answers();
    auto const log = Files::read(seen).value_or("");
    EXPECT_NE(std::string::npos, log.find("motion 200 150")) << log;
    EXPECT_NE(std::string::npos, log.find("button 1 200 150")) << log;
    EXPECT_NE(std::string::npos, log.find(" c\n")) << log;
}

TEST_F(Desktop, ACancelledQuestionIsARefusal) {
    answer({"--answer", "cancel"});
    auto const refused = client({"--persist", "2"});
    EXPECT_EQ(2, refused.status) << refused.output << answers();
    EXPECT_NE(std::string::npos, refused.output.find("response Start 1")) << refused.output;
}

} // namespace
