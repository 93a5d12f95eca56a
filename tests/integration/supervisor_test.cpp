// The supervisor with real processes: the helper as the job's process, the
// stand-in agent script hosted by Debian's Python in its child, and a real X
// server appearing mid-run for the permission restart.

#include "agent/agent.h"
#include "agent/systemd_service.h"
#include "helper/agent_log.h"
#include "relocation/relocator.h"
#include "support/agent.h"
#include "support/user_manager.h"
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

    std::unique_ptr<Support::Process>
    startJob(std::string const& mode, std::map<std::string, std::string> extra = {},
             std::optional<std::vector<std::string>> arguments = std::nullopt,
             std::optional<std::string> log = std::nullopt) {
        auto env = agent.environment(mode);
        env["XPC_SERVICE_NAME"] = "com.orlavisto.agent";
        for (auto const& [name, value] : extra) {
            env[name] = value;
        }
        return std::make_unique<Support::Process>(agent.bundle.helper(),
                                                  arguments.value_or(agent.jobArguments()), env,
                                                  log.value_or(agent.log));
    }

    nlohmann::json statusFile() const {
        return nlohmann::json::parse(
            Files::read(agent.home + "/.orlavisto/status.json").value_or(""), nullptr, false);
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
    namespace fs = std::filesystem;
    // A display from the start: a probe that reaches a helper sees the screen.
    Support::Xvfb const server(Support::freeDisplay());
    ASSERT_TRUE(server.ready());
    auto job = startJob("run", {{"DISPLAY", server.name()}});
    ASSERT_TRUE(waitForStarts(1));
    // A newer download replaces the copy as a move does: the two copies'
    // names are exchanged (the supervisor's own executable follows the old
    // one to its new name), and the old one is deleted.
    auto const download = sandbox / "Downloads/OrlaVisto.app";
    fs::create_directories(sandbox / "Downloads");
    fs::copy(OV_BUILT_BUNDLE, download,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    Files::replace(download + "/Contents/Resources/newer", "a newer build\n");
    auto const moved = Relocator::copyInto(download, agent.bundle.app);
    ASSERT_TRUE(moved.done && moved.replaced);
    auto const outgoing = std::filesystem::path(agent.bundle.app).parent_path();
    for (auto const& entry : fs::directory_iterator(outgoing)) {
        ASSERT_FALSE(entry.path().filename().string().starts_with(".OrlaVisto-"));
    }

    // The supervisor starts and probes the helper at its place: the new one.
    fs::remove(agent.home + "/.orlavisto/status.json");
    const pid_t child = starts()[0]["pid"];
    ::kill(child, SIGKILL);
    ASSERT_TRUE(waitForStarts(2, 15s)) << Files::read(agent.log).value_or("");
    auto const second = starts()[1]["pid"].get<pid_t>();
    EXPECT_EQ(agent.bundle.helper(),
              fs::read_symlink("/proc/" + std::to_string(second) + "/exe").string());
    // Written by the probe made just before that start.
    EXPECT_EQ(true, statusFile()["screen"]) << statusFile().dump();
    job->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(job->wait(5s), 0));
}

TEST_F(Supervisor, TheRelayComesFromThePrivateConfigurationAndStaysOffCommandLines) {
    auto const config = agent.home + "/.orlavisto-agent.json";
    Files::replace(config, R"({"relay":"wss://secret-relay"})", 0600);
    std::vector<std::string> const arguments{agent.script, "--tray"};
    auto job = startJob("run", {}, arguments);
    ASSERT_TRUE(waitForStarts(1));
    auto const run = starts()[0];
    // The script is handed the relay in sys.argv, as it expects.
    EXPECT_EQ(nlohmann::json({agent.script, "--tray", "--relay", "wss://secret-relay"}),
              run["argv"]);
    for (pid_t const process : {job->pid(), run["pid"].get<pid_t>()}) {
        auto const cmdline =
            Files::read("/proc/" + std::to_string(process) + "/cmdline").value_or("");
        EXPECT_NE(std::string::npos, cmdline.find("--tray")) << process;
        EXPECT_EQ(std::string::npos, cmdline.find("secret-relay")) << process;
    }

    // Unlinked meanwhile: the next child says why, and the supervisor backs off.
    std::filesystem::remove(config);
    ::kill(run["pid"].get<pid_t>(), SIGKILL);
    EXPECT_TRUE(Support::waitFor(
        [&] {
            return Files::read(agent.log).value_or("").find(
                       "OrlaVisto: this computer is not linked") != std::string::npos;
        },
        15s));
    EXPECT_EQ(1u, starts().size());
    job->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(job->wait(5s), 0));
}

TEST_F(Supervisor, TheLogStaysWithinItsBoundAndKeepsTheTailTheRelayStateIsReadFrom) {
    auto const log = agent.runtime + "/orlavisto-agent.log";
    // An earlier run left it too long: it is cut back before the agent starts.
    std::string old;
    while (old.size() <= static_cast<size_t>(AgentLog::Limit)) {
        old += "old line\n";
    }
    Files::replace(log, old, 0600);
    // 20 MB as fast as the agent can write them: a cut every few megabytes.
    auto job = startJob("flood:40:0.5", {}, std::nullopt, log);
    off_t largest = 0;
    bool seenUp = false;
    bool alwaysUp = true;
    bool const flooded = Support::waitFor(
        [&] {
            struct stat info {};
            if (::stat(log.c_str(), &info) == 0) {
                largest = std::max(largest, info.st_size);
                // Once the agent's lines reach the window, every cut keeps them.
                bool const up = Agent::relayUpIn(log);
                alwaysUp = alwaysUp && (up || !seenUp);
                seenUp = seenUp || up;
            }
            auto const records = agent.runRecords();
            return std::any_of(records.begin(), records.end(),
                               [](auto const& r) { return r.contains("flooded"); });
        },
        60s);
    ASSERT_TRUE(flooded);
    EXPECT_TRUE(seenUp);
    EXPECT_TRUE(alwaysUp);
    // One write of the pipe may cross the bound before the cut.
    EXPECT_LE(largest, AgentLog::Limit + 65536);
    EXPECT_TRUE(Agent::relayUpIn(log));

    auto const text = Files::read(log).value_or("");
    EXPECT_GT(text.size(), 65536u);
    auto const first = text.substr(0, text.find('\n'));
    EXPECT_TRUE(first == std::string(99, 'x') || first.starts_with("relay up")) << first;
    struct stat info {};
    ::stat(log.c_str(), &info);
    EXPECT_EQ(0600u, info.st_mode & 0777);
    job->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(job->wait(5s), 0));
}

// A new login: the user manager starts the enabled job before the desktop
// has exported its display. The desktop imports it later, and may change it.
TEST_F(Supervisor, UnderANewLoginTheHelperFindsTheDesktopsDisplayWhenItArrives) {
    namespace fs = std::filesystem;
    auto const units = agent.home + "/.config/systemd/user";
    auto const unit = units + "/com.orlavisto.agent.service";
    fs::create_directories(units + "/default.target.wants");
    fs::create_directories(unit + ".d");
    Files::replace(unit,
                   SystemdService::unitText({{agent.bundle.helper(), agent.script, "--tray"}}));
    Files::replace(unit + ".d/fixture.conf",
                   "[Service]\nEnvironment=FIXTURE_RUNS=" + agent.runs + "\n");
    fs::create_symlink(unit, units + "/default.target.wants/com.orlavisto.agent.service");
    Files::replace(agent.home + "/.orlavisto-agent.json", R"({"relay":"r"})", 0600);

    Support::UserManager const manager(sandbox, agent.home);
    if (!manager.reason().empty()) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << manager.reason();
        }
        GTEST_SKIP() << manager.reason();
    }
    auto const newest = [&] { return starts().empty() ? nlohmann::json() : starts().back(); };
    ASSERT_TRUE(waitForStarts(1, 20s)) << Files::read(sandbox / "systemd.log").value_or("");
    EXPECT_TRUE(newest()["env"]["DISPLAY"].is_null());
    // No display yet: the agent is not started over and over meanwhile.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(1u, starts().size());
    EXPECT_EQ(false, statusFile()["screen"]);

    auto const import = [&](std::string const& display) {
        auto env = manager.managerEnvironment();
        env["DISPLAY"] = display;
        return Shell::run("/usr/bin/systemctl", {"--user", "import-environment", "DISPLAY"}, env)
            .status;
    };
    auto const runsOn = [&](std::string const& display, bool input) {
        return Support::waitFor(
            [&] {
                auto const status = statusFile();
                return newest()["env"]["DISPLAY"] == display && status.is_object() &&
                       status["screen"] == true && status["input"] == input;
            },
            15s);
    };
    // The desktop's X server comes up and its session start-up imports it.
    // This one has no XTEST, so the helper keeps looking every few seconds.
    Support::Xvfb const first(Support::freeDisplay(), {"-extension", "XTEST"});
    ASSERT_TRUE(first.ready());
    ASSERT_EQ(0, import(first.name()));
    EXPECT_TRUE(runsOn(first.name(), false)) << statusFile().dump();
    auto const startsOnFirst = starts().size();

    // Another X server becomes the session's display.
    Support::Xvfb const second(Support::freeDisplay(), {});
    ASSERT_TRUE(second.ready());
    ASSERT_EQ(0, import(second.name()));
    EXPECT_TRUE(runsOn(second.name(), true)) << statusFile().dump();
    EXPECT_EQ(startsOnFirst + 1, starts().size());
}

} // namespace
