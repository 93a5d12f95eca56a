#include "core/shell.h"
#include "support/agent.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

namespace {

// The agent's desktop module on an X11 session, run by the helper's own
// Python host: the screen through shared memory, the pointer through XTEST.
TEST(DesktopModuleX11, ReadsFramesOfTheDisplaysSizeAndMovesThePointer) {
    Support::Sandbox sandbox;
    Support::AgentHome agent(sandbox);
    Support::Xvfb display(Support::freeDisplay(), {}, "640x480x24");
    ASSERT_TRUE(display.ready());

    auto env = agent.environment("desktop");
    env["DISPLAY"] = display.name();
    env["FIXTURE_POINTER"] = "123,45";
    auto const result = Shell::run(agent.bundle.helper(), agent.jobArguments(), env);
    ASSERT_EQ(0, result.status) << result.output;

    auto const runs = agent.runRecords();
    ASSERT_EQ(2u, runs.size()) << result.output;
    auto const& desktop = runs[1]["desktop"];
    EXPECT_EQ(true, desktop["available"]);
    ASSERT_EQ(2u, desktop["frames"].size());
    for (auto const& frame : desktop["frames"]) {
        ASSERT_TRUE(frame.is_object()) << desktop;
        EXPECT_EQ(640, frame["width"]);
        EXPECT_EQ(480, frame["height"]);
        EXPECT_EQ("BGRx", frame["format"]);
        EXPECT_GE(frame["stride"].get<int>(), 640 * 4);
        EXPECT_EQ(frame["stride"].get<int>() * 480, frame["bytes"]);
    }
    EXPECT_LT(desktop["frames"][0]["serial"].get<int>(), desktop["frames"][1]["serial"].get<int>());

    auto xdotool = Support::environment();
    xdotool["DISPLAY"] = display.name();
    auto const where = Shell::run("/usr/bin/xdotool", {"getmouselocation"}, xdotool);
    EXPECT_EQ(0, where.status);
    EXPECT_EQ(0u, where.output.rfind("x:123 y:45 ", 0)) << where.output;
}

// A Wayland session's DISPLAY is the compositor's own X server, which shows
// its X clients only: without the helper's channel nothing is available.
TEST(DesktopModuleX11, AWaylandSessionsXServerIsNotTheScreen) {
    Support::Sandbox sandbox;
    Support::AgentHome agent(sandbox);
    Support::Xvfb display(Support::freeDisplay(), {}, "640x480x24");
    ASSERT_TRUE(display.ready());

    auto env = agent.environment("desktop");
    env["DISPLAY"] = display.name();
    env["XDG_SESSION_TYPE"] = "wayland";
    env["WAYLAND_DISPLAY"] = "wayland-0";
    auto const result = Shell::run(agent.bundle.helper(), agent.jobArguments(), env);
    ASSERT_EQ(0, result.status) << result.output;
    auto const runs = agent.runRecords();
    ASSERT_EQ(2u, runs.size()) << result.output;
    auto const& desktop = runs[1]["desktop"];
    EXPECT_EQ(false, desktop["available"]);
    EXPECT_EQ(nlohmann::json::array({nullptr, nullptr}), desktop["frames"]) << desktop;
}

} // namespace
