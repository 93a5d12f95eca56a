#pragma once

#include "core/files.h"
#include "core/shell.h"
#include "support/desktop_stack.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/user_manager.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <list>
#include <optional>

namespace Support {

/// A test on a fresh GNOME Wayland login: a private user manager with the
/// desktop on its bus, a fresh home, and the Python fixtures that play the
/// user (answering the portal's question, watching a window's input).
class DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(home);
        login();
    }

    /// Ends this login (desktop, manager, runtime folder) and starts a new
    /// one with the same home, as logging out and in again does.
    void newLogin() {
        processes.clear();
        stack.reset();
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(sandbox / "runtime", ignored);
        login();
    }

    /// Runs a fixture script on the desktop, its output going to `output`.
    Process& start(std::string const& script, std::vector<std::string> arguments,
                   std::string const& output) {
        arguments.insert(arguments.begin(), std::string(OV_FIXTURES) + "/" + script);
        return processes.emplace_back("/usr/bin/python3", arguments, stack->environment(), output);
    }

    /// Starts a user who answers the next question(s) as `arguments` say.
    Process& answer(std::vector<std::string> const& arguments) {
        return start("portal_answer.py", arguments, sandbox / "answers.log");
    }
    /// What the answering user saw and did.
    std::string answers() const { return Files::read(sandbox / "answers.log").value_or(""); }

    /// Runs the plain portal client to its end.
    Shell::Result client(std::vector<std::string> arguments, int seconds = 60) const {
        arguments.insert(arguments.begin(), std::string(OV_FIXTURES) + "/portal_client.py");
        arguments.insert(arguments.end(), {"--timeout", std::to_string(seconds)});
        return Shell::run("/usr/bin/python3", arguments, stack->environment(),
                          std::chrono::seconds(seconds + 30));
    }

    /// "WxH" of a PNG file, read from its header; "" when it is none.
    static std::string pngSize(std::string const& path) {
        auto const bytes = Files::read(path).value_or("");
        if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) {
            return "";
        }
        auto const number = [&](size_t at) {
            uint32_t value = 0;
            for (size_t i = at; i < at + 4; ++i) {
                value = value << 8 | static_cast<unsigned char>(bytes[i]);
            }
            return std::to_string(value);
        };
        return number(16) + "x" + number(20);
    }

    Sandbox sandbox;
    std::string home = sandbox / "home";
    std::optional<UserManager> manager;
    std::optional<DesktopStack> stack;
    std::list<Process> processes;
    int logins = 0;
    /// What the next login's desktop is like: its monitor's size, its
    /// keyboard layout.
    DesktopLogin desktop;

  private:
    void login() {
        manager.emplace(sandbox, home);
        stack.emplace(sandbox, *manager, home, "desktop-" + std::to_string(++logins), desktop);
        if (stack->reason().empty()) {
            return;
        }
        // A machine without the desktop packages skips; CI has them all.
        if (std::getenv("CI") == nullptr && stack->reason().ends_with("not installed")) {
            GTEST_SKIP() << stack->reason();
        }
        FAIL() << stack->reason() << "\n" << stack->logs();
    }
};

} // namespace Support
