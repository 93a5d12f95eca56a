// The supervisor with real processes: the helper as the job's process, the
// stand-in agent script hosted by Debian's Python in its child, and a real X
// server appearing mid-run for the permission restart.

#include "support/agent.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

class Supervisor : public ::testing::Test {
  protected:
    Supervisor() : agent(sandbox) {
        // Agent children the supervisor leaves behind come to us, so the test
        // can see how they ended.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    std::unique_ptr<Support::Process> startJob(std::string const& mode,
                                               std::map<std::string, std::string> extra = {}) {
        auto env = agent.environment(mode);
        env["XPC_SERVICE_NAME"] = "com.orlavisto.agent";
        for (auto const& [name, value] : extra) {
            env[name] = value;
        }
        return std::make_unique<Support::Process>(agent.bundle.helper(), agent.jobArguments(), env,
                                                  agent.log);
    }

    std::vector<nlohmann::json> starts() const {
        std::vector<nlohmann::json> out;
        for (auto const& record : agent.runRecords()) {
            if (record.contains("argv")) {
                out.push_back(record);
            }
        }
        return out;
    }

    bool waitForStarts(size_t count, std::chrono::milliseconds timeout = 10s) {
        return Support::waitFor([&] { return starts().size() >= count; }, timeout);
    }

    static bool exitedWith(std::optional<int> status, int code) {
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
    }

    Support::Sandbox sandbox;
    Support::AgentHome agent;
};

TEST_F(Supervisor, ACleanEndWithTheSameScriptEndsIt) {
    auto job = startJob("exit:0");
    EXPECT_TRUE(exitedWith(job->wait(15s), 0));
    auto const runs = starts();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ("1", runs[0]["env"]["OV_AGENT_CHILD"]);
    EXPECT_EQ("0", runs[0]["env"]["XPC_SERVICE_NAME"]);
    EXPECT_EQ(nlohmann::json(agent.jobArguments()), runs[0]["argv"]);

    auto const status = nlohmann::json::parse(
        Files::read(agent.home + "/.orlavisto/status.json").value_or(""), nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(job->pid(), status["supervisor"]);
    for (auto const* key : {"screen", "input", "agent", "time"}) {
        EXPECT_TRUE(status.contains(key)) << key;
    }
    struct stat info {};
    ::stat((agent.home + "/.orlavisto/status.json").c_str(), &info);
    EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST_F(Supervisor, AReplacedScriptStartsAgainAfterOneSecond) {
    auto job = startJob("replace-once");
    EXPECT_TRUE(exitedWith(job->wait(20s), 0));
    auto const runs = starts();
    ASSERT_EQ(2u, runs.size());
    double const gap = runs[1]["time"].get<double>() - runs[0]["time"].get<double>();
    EXPECT_GE(gap, 1.0);
    EXPECT_LT(gap, 4.0); // not a back-off
}

TEST_F(Supervisor, TerminationDuringARunReachesTheChildAndEndsAtOnce) {
    auto job = startJob("run");
    ASSERT_TRUE(waitForStarts(1));
    const pid_t child = starts()[0]["pid"];

    // The helper role never maps the setup's toolkit, HTTP stack or OpenSSL.
    for (pid_t const process : {job->pid(), child}) {
        auto const maps = Files::read("/proc/" + std::to_string(process) + "/maps").value_or("");
        for (auto const* library : {"libgtk", "libcurl", "libssl", "libcrypto", "OrlaVistoSetup"}) {
            EXPECT_EQ(std::string::npos, maps.find(library)) << library << " in " << process;
        }
    }

    auto const sent = std::chrono::steady_clock::now();
    job->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(job->wait(5s), 0));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);

    int childStatus = 0;
    ASSERT_EQ(child, ::waitpid(child, &childStatus, 0));
    EXPECT_TRUE(WIFSIGNALED(childStatus));
    EXPECT_EQ(SIGTERM, WTERMSIG(childStatus));
}

TEST_F(Supervisor, TerminationDuringBackOffEndsAtOnce) {
    auto job = startJob("exit:3");
    ASSERT_TRUE(waitForStarts(1));
    const pid_t child = starts()[0]["pid"];
    // Reaped by the supervisor: it is now in its five-second back-off.
    ASSERT_TRUE(Support::waitFor([&] { return ::kill(child, 0) != 0; }));

    auto const sent = std::chrono::steady_clock::now();
    job->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(job->wait(5s), 0));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_EQ(1u, starts().size());
}

TEST_F(Supervisor, NewlyGrantedScreenRestartsTheChildOnceWithoutDelay) {
    int const display = Support::freeDisplay();
    auto job = startJob("run", {{"DISPLAY", ":" + std::to_string(display)}});
    ASSERT_TRUE(waitForStarts(1));

    Support::Xvfb const server(display);
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(waitForStarts(2, 15s));

    auto const records = agent.runRecords();
    auto const ended = std::find_if(records.begin(), records.end(),
                                    [](auto const& r) { return r.contains("ended"); });
    ASSERT_NE(records.end(), ended);
    EXPECT_EQ(starts()[0]["pid"], (*ended)["ended"]);
    EXPECT_LT(starts()[1]["time"].get<double>() - (*ended)["time"].get<double>(), 1.0);

    // The new child has the screen: the watcher's next rounds leave it alone.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(2u, starts().size());
    EXPECT_TRUE(job->running());

    auto const status = nlohmann::json::parse(
        Files::read(agent.home + "/.orlavisto/status.json").value_or(""), nullptr, false);
    EXPECT_EQ(true, status["screen"]);

    job->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(job->wait(5s), 0));
}

TEST_F(Supervisor, WhatTheAgentStartedEndsWithItAndStaleTemporariesGo) {
    auto const stale = agent.home + "/.orlavisto/status.json.Ab12Cd";
    Files::replace(stale, "left by a supervisor killed mid-write");
    auto job = startJob("fork-then-exit:1");
    ASSERT_TRUE(waitForStarts(1));
    std::optional<pid_t> forked;
    ASSERT_TRUE(Support::waitFor([&] {
        for (auto const& record : agent.runRecords()) {
            if (record.contains("forked")) {
                forked = record["forked"].get<pid_t>();
            }
        }
        return forked.has_value();
    }));
    // We are the subreaper of what the supervisor leaves: reap it once ended.
    EXPECT_TRUE(Support::waitFor([&] {
        int status = 0;
        return ::waitpid(*forked, &status, WNOHANG) == *forked;
    }));
    EXPECT_FALSE(std::filesystem::exists(stale));
    job->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(job->wait(5s), 0));
}

TEST_F(Supervisor, ABundleReplacedInPlaceStartsItsNewHelper) {
    auto job = startJob("run");
    ASSERT_TRUE(waitForStarts(1));
    // An update swaps the whole bundle while the supervisor runs from it.
    std::filesystem::remove_all(agent.bundle.app);
    Support::BundleCopy const replacement(sandbox);
    const pid_t child = starts()[0]["pid"];
    ::kill(child, SIGKILL);
    ASSERT_TRUE(waitForStarts(2, 15s)) << Files::read(agent.log).value_or("");
    job->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(job->wait(5s), 0));
}

} // namespace
