// The systemd backend under a private user manager: the job really runs, and
// what it was given is read back from the running process.

#include "agent/agent.h"
#include "agent/systemd_service.h"
#include "agent_home.h"
#include "core/files.h"
#include "core/paths.h"
#include "support/user_manager.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

struct Started {
    int32_t pid = 0;
    std::string service;
    std::vector<std::string> arguments;
};

/// What the job recorder wrote when the manager started it.
std::optional<Started> jobStarted() {
    auto const text = Files::read(Paths::home() + "/job-started");
    if (!text) {
        return std::nullopt;
    }
    Started started;
    auto const pidLine = text->find("pid=");
    started.pid = std::stoi(text->substr(pidLine + 4));
    auto const serviceLine = text->find("service=");
    started.service =
        text->substr(serviceLine + 8, text->find('\n', serviceLine) - serviceLine - 8);
    for (size_t at = text->find("arg="); at != std::string::npos; at = text->find("arg=", at)) {
        auto const end = text->find('\0', at);
        started.arguments.push_back(text->substr(at + 4, end - at - 4));
        at = end;
    }
    return started;
}

class Systemd : public ::testing::Test {
  protected:
    void SetUp() override {
        Support::emptyAgentHome();
        manager.emplace(sandbox, Support::agentHome().path());
        if (!manager->reason().empty()) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << manager->reason();
            }
            GTEST_SKIP() << manager->reason();
        }
        ::setenv("XDG_RUNTIME_DIR", manager->runtimeDir().c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // This program sits in a bundle of its own, whose helper the build
        // made the job recorder.
        ASSERT_TRUE(fs::exists(Paths::helperExecutable()));
    }
    void TearDown() override { manager.reset(); }

    Support::Sandbox sandbox;
    std::optional<Support::UserManager> manager;
};

TEST_F(Systemd, TheJobRunsTheHelperWithItsArgumentsUnchanged) {
    std::string const relay =
        "wss://relay \"quoted\" back\\slash 100% $HOME ${X}\nline two <&> 'single'";
    ASSERT_TRUE(Agent::install(relay));
    ASSERT_TRUE(Support::waitFor([] { return jobStarted().has_value(); }));
    auto const started = *jobStarted();
    EXPECT_EQ((std::vector<std::string>{Paths::helperExecutable(), Paths::agentScript(), "--tray",
                                        "--relay", relay}),
              started.arguments);
    EXPECT_EQ("com.orlavisto.agent", started.service);
    EXPECT_EQ(started.pid, Agent::pid());
    EXPECT_TRUE(Agent::startsThisApp());
    EXPECT_EQ(relay, Agent::savedRelay());
    for (auto const& path : {Paths::unit(), Paths::config()}) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        EXPECT_EQ(0600u, info.st_mode & 0777) << path;
    }
}

TEST_F(Systemd, StopStartRestartAndUninstall) {
    ASSERT_TRUE(Agent::install("r"));
    ASSERT_TRUE(Support::waitFor([] { return Agent::pid().has_value(); }));
    auto const first = Agent::pid();

    Agent::stop();
    EXPECT_EQ(std::nullopt, Agent::pid());
    EXPECT_TRUE(
        fs::exists(Paths::unit())); // stopped, not removed: it comes back at the next log-in

    Agent::start();
    ASSERT_TRUE(Support::waitFor([] { return Agent::pid().has_value(); }));
    auto const second = Agent::pid();
    EXPECT_NE(first, second);

    EXPECT_TRUE(Agent::restart());
    ASSERT_TRUE(
        Support::waitFor([&] { return Agent::pid().has_value() && Agent::pid() != second; }));

    Files::replace(Paths::agentScript(), "script");
    Agent::uninstall();
    EXPECT_EQ(std::nullopt, Agent::pid());
    for (auto const& path : {Paths::unit(), Paths::agentDir(), Paths::config()}) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_FALSE(Agent::startsThisApp());
}

TEST(SystemdUnit, ArgumentsSurviveQuotingBothWays) {
    std::string const Arguments[] = {
        "plain", "",      "with space", "q\"uote",   "back\\slash",
        "100%",  "$HOME", "tab\there",  "new\nline", "<xml & 'specials'>"};
    for (auto const& argument : Arguments) {
        auto const quoted = SystemdService::quoteArgument(argument);
        EXPECT_EQ(argument, SystemdService::firstArgument(quoted + " next")) << quoted;
        EXPECT_EQ(std::string::npos, quoted.find('\n'));
    }
    EXPECT_EQ("/usr/bin/prog", SystemdService::firstArgument("/usr/bin/prog --flag"));
    EXPECT_EQ(std::nullopt, SystemdService::firstArgument("\"unterminated"));
}

} // namespace
