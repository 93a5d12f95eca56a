#include "core/shell.h"
#include "support/agent.h"
#include "support/typing_texts.h"
#include "support/xvfb.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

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
    // A still screen: the same frame again, as on Wayland.
    EXPECT_EQ(desktop["frames"][0]["serial"], desktop["frames"][1]["serial"]);

    auto xdotool = Support::environment();
    xdotool["DISPLAY"] = display.name();
    auto const where = Shell::run("/usr/bin/xdotool", {"getmouselocation"}, xdotool);
    EXPECT_EQ(0, where.status);
    EXPECT_EQ(0u, where.output.rfind("x:123 y:45 ", 0)) << where.output;

    // The next frame shows the pointer where it went, with the server's shape.
    auto const& cursor = desktop["cursor"];
    ASSERT_TRUE(cursor.is_object()) << desktop;
    EXPECT_EQ(123, cursor["x"]);
    EXPECT_EQ(45, cursor["y"]);
    EXPECT_EQ(true, cursor["visible"]);
    auto const& image = cursor["image"];
    ASSERT_TRUE(image.is_object()) << cursor;
    EXPECT_GT(image["width"].get<int>(), 1);
    EXPECT_GT(image["height"].get<int>(), 1);
    EXPECT_LT(image["hot_x"].get<int>(), image["width"].get<int>());
    EXPECT_LT(image["hot_y"].get<int>(), image["height"].get<int>());
    EXPECT_EQ(image["width"].get<int>() * image["height"].get<int>() * 4, image["bytes"]);
    EXPECT_EQ(true, image["readonly"]);
    EXPECT_GT(image["opaque"].get<int>(), 0);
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

// type_text on X11, through the helper's Python host, into a GTK text
// window under the same Xvfb: capitals and symbols on Shift and AltGr,
// umlauts, characters the layout lacks (lent a free key for the moment),
// tab and newline. What the user holds stays held and the keyboard mapping
// is the same afterwards.
TEST(DesktopModuleX11, TypesTextExactlyOnEveryLayout) {
    struct Case {
        char const* layout;
        char const* hold; // a keysym the user holds meanwhile, in hex; "0" none
        std::string text;
        char const* error; // part of the ValueError, or "" when all is typed
    };
    std::vector<Case> cases{
        {"de", "ffe1", "Shift held: a1@ü, fine.\n", ""},
        {"us", "ffe1", "lower 1 ñ\n", ""},
        {"us", "0", "ab\acd", "\\x07"},
    };
    for (auto const& [layout, text] : Support::layoutTexts()) {
        cases.push_back({layout, "0", text, ""});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.text);
        Support::Sandbox sandbox;
        Support::AgentHome agent(sandbox);
        Support::Xvfb display(Support::freeDisplay(), {}, "640x480x24");
        ASSERT_TRUE(display.ready());
        auto x = Support::environment();
        x["DISPLAY"] = display.name();
        ASSERT_EQ(0, Shell::run("/usr/bin/setxkbmap", {"-layout", c.layout}, x).status);
        auto keymap = [&] {
            return Shell::run("/usr/bin/xkbcomp", {"-w", "0", "-xkb", display.name(), "-"}, x)
                .output;
        };

        auto const typed = sandbox.path() + "/typed";
        auto window = x;
        window["NO_AT_BRIDGE"] = "1";
        window["GTK_IM_MODULE"] = "gtk-im-context-simple";
        Support::Process reader("/usr/bin/python3",
                                {std::string(OV_FIXTURES) + "/text_window.py", typed}, window,
                                sandbox.path() + "/window.log");
        ASSERT_TRUE(Support::waitFor([&] { return std::filesystem::exists(typed + ".ready"); },
                                     std::chrono::seconds(30)))
            << Files::read(sandbox.path() + "/window.log").value_or("");
        auto const before = keymap();

        auto env = agent.environment("type");
        env["DISPLAY"] = display.name();
        env["FIXTURE_TEXT"] = c.text;
        env["FIXTURE_HOLD"] = c.hold;
        auto const result = Shell::run(agent.bundle.helper(), agent.jobArguments(), env);
        ASSERT_EQ(0, result.status) << result.output;
        auto const runs = agent.runRecords();
        ASSERT_EQ(2u, runs.size()) << result.output;
        auto const& seen = runs[1]["typed"];

        if (*c.error) {
            ASSERT_TRUE(seen.contains("error")) << seen;
            EXPECT_NE(std::string::npos, seen["error"].get<std::string>().find(c.error)) << seen;
            EXPECT_FALSE(std::filesystem::exists(typed)); // nothing typed at all
        } else {
            EXPECT_FALSE(seen.contains("error")) << seen;
            Support::waitFor([&] { return Files::read(typed).value_or("") == c.text; });
            EXPECT_EQ(c.text, Files::read(typed).value_or(""));
        }
        EXPECT_EQ(seen["before"], seen["after"]) << seen;
        EXPECT_EQ(before, keymap());
    }
}

} // namespace

namespace {

// frame.damage on X11 from the DAMAGE extension: every changed pixel in it,
// nothing for a still screen, clipped to the screen.
TEST(DesktopModuleX11, DamageCoversEveryChangedPixel) {
    Support::Xvfb display(Support::freeDisplay(), {}, "640x480x24");
    ASSERT_TRUE(display.ready());
    auto env = Support::environment();
    env["DISPLAY"] = display.name();
    auto const result = Shell::run("/usr/bin/python3",
                                   {std::string(OV_FIXTURES) + "/x11_damage.py",
                                    std::string(OV_BUILT_BUNDLE) + "/Contents/Resources/python"},
                                   env);
    ASSERT_EQ(0, result.status) << result.output;
    std::vector<nlohmann::json> steps;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        steps.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(5u, steps.size()) << result.output;
    using Rects = std::vector<std::vector<int>>;
    EXPECT_EQ(Rects({{0, 0, 640, 480}}), steps[0]["damage"].get<Rects>());
    EXPECT_EQ(Rects({{10, 20, 30, 40}}), steps[1]["damage"].get<Rects>());
    EXPECT_EQ(1200, steps[1]["changed"]);
    EXPECT_EQ(25 + 500, steps[2]["changed"]);
    EXPECT_EQ(Rects{}, steps[3]["damage"].get<Rects>());
    EXPECT_EQ(steps[2]["serial"], steps[3]["serial"]);
    EXPECT_EQ(Rects({{630, 470, 10, 10}}), steps[4]["damage"].get<Rects>());
    for (auto const& step : steps) {
        if (!step["missed"].is_null()) {
            EXPECT_EQ(0, step["missed"]) << step;
        }
    }
}

} // namespace
