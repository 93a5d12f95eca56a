#include "core/shell.h"
#include "support/sandbox.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

std::string const Probe = OV_SHELL_PROBE;

TEST(Shell, CollectsBothStreamsInTheOrderWritten) {
    auto const result = Shell::run(Probe, {"streams"});
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("to stdout\nto stderr\nstdout again\n", result.output);
}

TEST(Shell, ReportsExitStatusesAndSignals) {
    auto const three = Shell::run(Probe, {"exit", "3"});
    EXPECT_EQ(3, three.status);
    EXPECT_EQ("", three.output);
    EXPECT_EQ(128 + SIGKILL, Shell::run(Probe, {"signal", "9"}).status);
}

TEST(Shell, StandardInputIsAtEndOfFile) {
    EXPECT_EQ("eof", Shell::run(Probe, {"stdin"}).output);
}

TEST(Shell, DrainsLargeOutputWithoutDeadlock) {
    auto const result = Shell::run(Probe, {"big", std::to_string(1 << 20)});
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(size_t{1} << 20, result.output.size());
}

TEST(Shell, InvalidUtf8IsReplaced) {
    EXPECT_EQ("ok \xEF\xBF\xBD\xEF\xBF\xBD end\n", Shell::run(Probe, {"bytes"}).output);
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

TEST(Shell, TheChildInheritsNoOtherDescriptor) {
    int const leaky = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 0);
    auto const result = Shell::run(Probe, {"fds"});
    ::close(leaky);
    EXPECT_EQ("", result.output);
}

TEST(Shell, ArgumentsReachTheProgramUnchanged) {
    Support::Sandbox sandbox;
    // Text that a shell would expand, split or redirect stays one argument.
    auto const result = Shell::run("/bin/echo", {"$HOME; rm -rf / `x` > out", "two  spaces"});
    EXPECT_EQ("$HOME; rm -rf / `x` > out two  spaces\n", result.output);
}

} // namespace
