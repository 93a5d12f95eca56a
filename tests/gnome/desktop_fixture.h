#pragma once

#include "core/files.h"
#include "core/shell.h"
#include "support/desktop_stack.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/user_manager.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <list>
#include <optional>

namespace Support {

/// A test on a fresh GNOME Wayland login: a private user manager with the
/// desktop on its bus, a fresh home, and the Python fixtures that play the
/// user (answering the portal's question, watching a window's input).
/// GNOME 43 (the machine's) unless `gnome()` says 48; see OnEachGnome.
class DesktopTest : public ::testing::Test {
  protected:
    virtual int gnome() const { return 43; }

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
    /// The questions' titles, as each GNOME words them.
    std::string screenQuestion() const {
        return "question " + std::string(gnome() == 48 ? "Share Screen" : "Screen Share");
    }
    std::string remoteQuestion() const {
        return "question " + std::string(gnome() == 48 ? "Remote Desktop" : "Remote desktop");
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
        // A machine without the desktop packages skips; CI has them all.
        // GNOME 48's root needs root and the network when it is built: it
        // skips wherever it is missing, and says so.
        auto const missing = DesktopStack::missing(gnome());
        if (!missing.empty() && (std::getenv("CI") == nullptr || gnome() == 48)) {
            GTEST_SKIP() << missing;
        }
        manager.emplace(sandbox, home);
        desktop.gnome = gnome();
        stack.emplace(sandbox, *manager, home, "desktop-" + std::to_string(++logins), desktop);
        if (stack->reason().empty()) {
            return;
        }
        FAIL() << stack->reason() << "\n" << stack->logs();
    }
};

/// A desktop test that runs on each GNOME: `TEST_P(OnEach..., Name)` with
/// INSTANTIATE_TEST_SUITE_P(..., ::testing::ValuesIn(gnomes), gnomeName).
template <class Test> class OnEachGnome : public Test, public ::testing::WithParamInterface<int> {
  protected:
    int gnome() const override { return this->GetParam(); }
};

/// Debian 12's GNOME 43, and Debian 13's GNOME 48 as most users have it now.
inline constexpr std::array<int, 2> gnomes{43, 48};
inline std::string gnomeName(::testing::TestParamInfo<int> const& info) {
    return "Gnome" + std::to_string(info.param);
}

} // namespace Support
