/*
 * Runs the helper with --ov-permissions and compares the one line it prints about screen and input
 * access. The environment is stripped of session variables first, and each case adds back only
 * what it is about. The cases go from no server, through a full X server with and without Wayland
 * markers, to one that lacks XTEST.
 */
#include "core/shell.h"
#include "support/bundle.h"
#include "support/process.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

namespace {

// The machine's own session variables go first and the case's are added after, so a desktop
// running the tests cannot change the result. The exit status uses EXPECT because ASSERT needs a
// function that returns void.
std::string probeLine(std::string const& helper, std::map<std::string, std::string> const& extra) {
    auto env = Support::environment();
    for (auto const* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XAUTHORITY"}) {
        env.erase(name);
    }
    for (auto const& [name, value] : extra) {
        env[name] = value;
    }
    auto const result = Shell::run(helper, {"--ov-permissions"}, env);
    EXPECT_EQ(0, result.status);
    return result.output;
}

TEST(PermissionProbe, ReadsTheXServer) {
    Support::Sandbox sandbox;
    Support::BundleCopy const bundle(sandbox);
    int const display = Support::freeDisplay();
    std::string const name = ":" + std::to_string(display);

    EXPECT_EQ("screen=0 input=0\n", probeLine(bundle.helper(), {}));
    // The number is chosen but nothing listens on it yet: a DISPLAY without a server grants
    // nothing.
    EXPECT_EQ("screen=0 input=0\n", probeLine(bundle.helper(), {{"DISPLAY", name}}));
    {
        // The block ends this server before the next one starts on the same display number.
        Support::Xvfb const server(display);
        ASSERT_TRUE(server.ready());
        EXPECT_EQ("screen=1 input=1\n", probeLine(bundle.helper(), {{"DISPLAY", name}}));
        // A Wayland session is not ours to read, even with an X server beside it.
        EXPECT_EQ(
            "screen=0 input=0\n",
            probeLine(bundle.helper(), {{"DISPLAY", name}, {"WAYLAND_DISPLAY", "wayland-0"}}));
        EXPECT_EQ("screen=0 input=0\n",
                  probeLine(bundle.helper(), {{"DISPLAY", name}, {"XDG_SESSION_TYPE", "wayland"}}));
        // An empty WAYLAND_DISPLAY names no compositor: the window's advice
        // asks the same one question (GraphicalSession::wayland).
        EXPECT_EQ("screen=1 input=1\n",
                  probeLine(bundle.helper(), {{"DISPLAY", name}, {"WAYLAND_DISPLAY", ""}}));
    }
    {
        Support::Xvfb const server(display, {"-extension", "XTEST"});
        ASSERT_TRUE(server.ready());
        EXPECT_EQ("screen=1 input=0\n", probeLine(bundle.helper(), {{"DISPLAY", name}}));
    }
}

} // namespace
