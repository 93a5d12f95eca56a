#include "core/files.h"
#include "core/shell.h"
#include "support/sandbox.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

std::string const Probe = OV_SHELL_PROBE;

// What the program writes, and what it finds, reach the caller exactly.
TEST(Shell, OutputArrivesAsWritten) {
    // Deliberately without O_CLOEXEC: the program must not inherit it.
    int const leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    const std::pair<char const*, char const*> Cases[] = {
        {"streams", "to stdout\nto stderr\nstdout again\n"}, // one text, in the order written
        {"stdin", "eof"},                                    // standard input at its end
        {"bytes", "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n"},      // what is no UTF-8, replaced
        {"fds", ""},                                         // no descriptor but the three
    };
    for (auto const& [mode, output] : Cases) {
        auto const result = Shell::run(Probe, {mode});
        EXPECT_EQ(0, result.status) << mode;
        EXPECT_EQ(output, result.output) << mode;
        EXPECT_FALSE(result.timedOut) << mode;
    }
    ::close(leaky);
}

TEST(Shell, ReportsExitStatusesAndSignals) {
    auto const three = Shell::run(Probe, {"exit", "3"});
    EXPECT_EQ(3, three.status);
    EXPECT_EQ("", three.output);
    EXPECT_EQ(128 + SIGKILL, Shell::run(Probe, {"signal", "9"}).status);
}

TEST(Shell, DrainsLargeOutputWithoutDeadlock) {
    auto const result = Shell::run(Probe, {"big", std::to_string(1 << 20)});
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(size_t{1} << 20, result.output.size());
}

// "ls" is on PATH, but a program name is a path and PATH is never searched.
TEST(Shell, ProgramsThatCannotStartGiveMinusOneAndADescription) {
    Support::Sandbox sandbox;
    auto const notExecutable = sandbox / "plain.txt";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    for (auto const& program : {sandbox / "missing", notExecutable, std::string("ls")}) {
        auto const result = Shell::run(program, {});
        EXPECT_EQ(-1, result.status) << program;
        EXPECT_NE(std::string::npos, result.output.find(program)) << result.output;
    }
}

TEST(Shell, AGivenEnvironmentReplacesOurs) {
    ::setenv("OV_SHELL_TEST_MARK", "inherited", 1);
    EXPECT_NE(std::string::npos,
              Shell::run(Probe, {"env"}).output.find("OV_SHELL_TEST_MARK=inherited\n"));
    EXPECT_EQ("ONLY=one value\n",
              Shell::run(Probe, {"env"}, Shell::Environment{{"ONLY", "one value"}}).output);
    ::unsetenv("OV_SHELL_TEST_MARK");
}

TEST(Shell, ArgumentsReachTheProgramUnchanged) {
    Support::Sandbox sandbox;
    // Text that a shell would expand, split or redirect stays one argument.
    auto const result = Shell::run("/bin/echo", {"$HOME; rm -rf / `x` > out", "two  spaces"});
    EXPECT_EQ("$HOME; rm -rf / `x` > out two  spaces\n", result.output);
}

// A program that stops, like one that waits on a stopped server, and one
// that leaves a process of its own holding the output open.
TEST(Shell, ATimeLimitEndsTheProgramAndWhatItStarted) {
    using namespace std::chrono_literals;
    const std::vector<std::string> Cases[] = {{"signal", std::to_string(SIGSTOP)}, {"hang"}};
    for (auto const& arguments : Cases) {
        auto const started = std::chrono::steady_clock::now();
        auto const result = Shell::run(Probe, arguments, std::nullopt, 300ms);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << arguments[0];
        EXPECT_TRUE(result.timedOut) << arguments[0];
        EXPECT_EQ(128 + SIGKILL, result.status) << arguments[0];
        if (arguments[0] == "hang") {
            // What it started is gone too (or a zombie left to be reaped).
            pid_t const left = std::stoi(result.output);
            EXPECT_TRUE(Support::waitFor([&] {
                auto const stat = Files::read("/proc/" + std::to_string(left) + "/stat");
                return !stat || stat->find(") Z ") != std::string::npos;
            }));
        }
    }
    auto const inTime = Shell::run(Probe, {"exit", "3"}, std::nullopt, 5s);
    EXPECT_EQ(3, inTime.status);
    EXPECT_FALSE(inTime.timedOut);
}

} // namespace
