// The supervisor with real processes: the helper as the job's process, the
// stand-in agent script hosted by Debian's Python in its child, and a real X
// server appearing mid-run for the permission restart.

#include "agent/agent.h"
#include "agent/systemd_service.h"
#include "core/clock.h"
#include "helper/agent_log.h"
#include "helper/permissions.h"
#include "relocation/relocator.h"
#include "support/agent.h"
#include "support/portal_standin.h"
#include "support/small_folder.h"
#include "support/stuck_bus.h"
#include "support/user_manager.h"
#include "support/xvfb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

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

    /// The relay state as the setup reads it from the status file.
    Permissions::RelayReport relayOf(Support::Process const& job) const {
        return Permissions::readRelay(agent.home + "/.orlavisto/status.json", job.pid(),
                                      Clock::wall());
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

    /// How many of the agent's floods have ended.
    size_t floods() const {
        auto const records = agent.runRecords();
        return static_cast<size_t>(std::count_if(
            records.begin(), records.end(), [](auto const& r) { return r.contains("flooded"); }));
    }

    /// Where the job's standard output goes now.
    static std::string outputOf(pid_t process) {
        return std::filesystem::read_symlink("/proc/" + std::to_string(process) + "/fd/1");
    }

    static off_t sizeOf(std::string const& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
    }

    /// Takes the room of `folder` in a new file until no more than `leave`
    /// bytes are free.
    static void fillUp(std::string const& folder, off_t leave = 0) {
        std::string name = folder + "/filler.XXXXXX";
        int const fd = ::mkstemp(name.data());
        ASSERT_GE(fd, 0);
        std::string const block(4096, 'f');
        for (;;) {
            struct statvfs room {};
            ::fstatvfs(fd, &room);
            if (static_cast<off_t>(room.f_bavail * room.f_frsize) <= leave ||
                ::write(fd, block.data(), block.size()) <= 0) {
                break;
            }
        }
        ::close(fd);
    }

    /// Skips where the test cannot run here, and fails where it must (CI).
    static void cannotRun(std::string const& reason) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << reason;
        }
        GTEST_SKIP() << reason;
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
    for (auto const* key : {"screen", "input", "agent", "relay", "time"}) {
        EXPECT_TRUE(status.contains(key)) << key;
    }
    // Not a Wayland session: nothing to ask the desktop.
    EXPECT_FALSE(status.contains("portal"));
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

TEST_F(Supervisor, TheStatusFileFollowsTheChildAndItsRelayEndsWithIt) {
    using Permissions::RelayReport;
    auto job = startJob("run");
    ASSERT_TRUE(waitForStarts(1));
    // The agent notes its start once its interpreter runs; the status file
    // names it about then (one disk write), not at the watcher's next round.
    pid_t const child = starts()[0]["pid"];
    EXPECT_TRUE(Support::waitFor([&] { return statusFile()["agent"] == child; }, 1s))
        << statusFile().dump();
    ASSERT_TRUE(Support::waitFor([&] { return relayOf(*job) == RelayReport::up; }))
        << statusFile().dump();

    ::kill(child, SIGKILL);
    auto const killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(Support::waitFor(
        [&] { return relayOf(*job) == RelayReport::down && statusFile()["agent"] == 0; }, 5s))
        << statusFile().dump();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
    // The log's last word is still the dead agent's "relay up".
    EXPECT_TRUE(Agent::relayUpIn(agent.log));
    // Down throughout the five seconds of back-off, and only then a new child.
    bool alwaysDown = true;
    while (std::chrono::steady_clock::now() - killed < 4s) {
        alwaysDown = alwaysDown && relayOf(*job) == RelayReport::down && statusFile()["agent"] == 0;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(alwaysDown) << statusFile().dump();
    EXPECT_EQ(1u, starts().size());
    // The next child's own word brings it back.
    ASSERT_TRUE(waitForStarts(2, 10s));
    EXPECT_TRUE(Support::waitFor([&] { return relayOf(*job) == RelayReport::up; }))
        << statusFile().dump();
    EXPECT_EQ(starts()[1]["pid"], statusFile()["agent"]);
    job->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(job->wait(5s), 0));
}

TEST_F(Supervisor, AnAgentThatSaidRelayUpStaysUpHoweverMuchItWritesAfter) {
    using Permissions::RelayReport;
    auto job = startJob("chatter:200");
    ASSERT_TRUE(Support::waitFor([&] {
        auto const records = agent.runRecords();
        return std::any_of(records.begin(), records.end(),
                           [](auto const& r) { return r.contains("chattered"); });
    }));
    // The word has left the log's last 64 KiB...
    ASSERT_TRUE(Support::waitFor([&] { return !Agent::relayUpIn(agent.log); }));
    // ...yet the report, and what the setup makes of it, still say up.
    EXPECT_TRUE(Support::waitFor([&] { return relayOf(*job) == RelayReport::up; }))
        << statusFile().dump();
    EXPECT_TRUE(Agent::relayUpBy(relayOf(*job), agent.log));
    EXPECT_EQ(starts()[0]["pid"], statusFile()["agent"]);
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

// A small machine's runtime folder that other programs fill: the log leaves
// them room, and once the folder is full it gives up history, never the
// agent's newest lines or its relay state.
TEST_F(Supervisor, InAFullRuntimeFolderTheLogKeepsTheNewestLinesAndTheRelayState) {
    Support::SmallFolder const folder(agent.runtime, "12m");
    if (!folder.reason().empty()) {
        return cannotRun(folder.reason());
    }
    auto const log = agent.runtime + "/orlavisto-agent.log";
    fillUp(agent.runtime, 3 << 20);
    // 12 MB at 3 MB/s, with "relay up" in every 10 KB.
    auto job = startJob("flood:3:4", {}, std::nullopt, log);
    off_t largest = 0;
    bool seenUp = false;
    bool alwaysUp = true;
    bool filled = false;
    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Support::waitFor(
        [&] {
            bool const up = Agent::relayUpIn(log);
            alwaysUp = alwaysUp && (up || !seenUp);
            seenUp = seenUp || up;
            if (!filled) {
                largest = std::max(largest, sizeOf(log));
            }
            // Halfway, the rest of the folder goes too.
            if (!filled && std::chrono::steady_clock::now() - started > 2s) {
                fillUp(agent.runtime);
                filled = true;
            }
            return floods() == 1;
        },
        30s));
    EXPECT_TRUE(seenUp);
    EXPECT_TRUE(alwaysUp);
    // 3 MiB were free: the log left 1 MiB of them (one write of the pipe may
    // cross that before the cut).
    EXPECT_LE(largest, (2 << 20) + 65536);
    EXPECT_TRUE(Files::read(log).value_or("").ends_with("relay up" + std::string(91, ' ') + "\n"));

    // The relay's connection goes down and comes back, each time with no room
    // left at all: the reader learns it every time.
    pid_t const child = starts().back()["pid"];
    for (auto const& [signal, up] :
         {std::pair{SIGUSR1, false}, {SIGUSR2, true}, {SIGUSR1, false}}) {
        fillUp(agent.runtime);
        ::kill(child, signal);
        EXPECT_TRUE(Support::waitFor([&] { return Agent::relayUpIn(log) == up; }, 5s)) << signal;
    }
    job->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(job->wait(5s), 0));
}

TEST_F(Supervisor, ALogDeletedOrMovedAwayComesBackAtItsPathWithinItsBound) {
    for (bool const moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved away" : "deleted");
        auto const log = agent.runtime + "/orlavisto-agent.log";
        auto const aside = agent.runtime + "/aside.log";
        std::filesystem::remove(log);
        size_t const floodsBefore = floods();
        auto job = startJob("flood:3:4", {}, std::nullopt, log);
        ASSERT_TRUE(Support::waitFor(
            [&] { return Agent::relayUpIn(log) && sizeOf(log) > (1 << 20); }, 15s));
        if (moved) {
            std::filesystem::rename(log, aside);
        } else {
            std::filesystem::remove(log);
        }
        // Back at its path, the relay state with it, while the agent floods.
        off_t largest = 0;
        bool back = false;
        ASSERT_TRUE(Support::waitFor(
            [&] {
                largest = std::max(largest, sizeOf(log));
                back = back || Agent::relayUpIn(log);
                return floods() > floodsBefore;
            },
            30s));
        EXPECT_TRUE(back);
        EXPECT_LE(largest, AgentLog::Limit + 65536);
        // Nothing of ours holds the file left behind, so that its memory
        // goes back to the system.
        for (auto const& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(job->pid()) + "/fd")) {
            std::error_code notALink;
            auto const target = std::filesystem::read_symlink(entry.path(), notALink).string();
            EXPECT_EQ(std::string::npos, target.find("(deleted)")) << target;
            EXPECT_NE(aside, target);
        }
        EXPECT_EQ(log, outputOf(job->pid()));

        // A quiet agent says nothing more, yet its state comes back too.
        std::filesystem::remove(log);
        EXPECT_TRUE(Support::waitFor([&] { return Agent::relayUpIn(log); }, 10s));
        struct stat info {};
        ::stat(log.c_str(), &info);
        EXPECT_EQ(0600u, info.st_mode & 0777);
        job->signal(SIGTERM);
        EXPECT_TRUE(exitedWith(job->wait(5s), 0));
    }
}

// A user manager and an X server that stop answering: the watcher's calls
// end at their time limits, and an agent that dies meanwhile starts again.
TEST_F(Supervisor, AStoppedUserManagerAndXServerHoldUpNoRestart) {
    Support::UserManager const manager(sandbox, agent.home);
    if (!manager.reason().empty()) {
        return cannotRun(manager.reason());
    }
    Support::Xvfb const server(Support::freeDisplay());
    ASSERT_TRUE(server.ready());
    auto job = startJob("run", {{"XDG_RUNTIME_DIR", manager.runtimeDir()}});
    auto env = manager.managerEnvironment();
    env["DISPLAY"] = server.name();
    ASSERT_EQ(
        0,
        Shell::run("/usr/bin/systemctl", {"--user", "import-environment", "DISPLAY"}, env).status);
    ASSERT_TRUE(Support::waitFor(
        [&] {
            return !starts().empty() && starts().back()["env"]["DISPLAY"] == server.name() &&
                   statusFile()["screen"] == true;
        },
        15s));

    struct Frozen {
        std::vector<pid_t> processes;
        ~Frozen() {
            for (pid_t const process : processes) {
                ::kill(process, SIGCONT);
            }
        }
    } const frozen{{manager.pid(), server.pid()}};
    for (pid_t const process : frozen.processes) {
        ASSERT_EQ(0, ::kill(process, SIGSTOP));
    }
    auto const count = starts().size();
    ::kill(starts().back()["pid"].get<pid_t>(), SIGKILL);
    // Five seconds of back-off, then at most a time limit for each question.
    EXPECT_TRUE(waitForStarts(count + 1, 25s));
    // Meanwhile the status file tells the truth: the screen cannot be read.
    EXPECT_TRUE(Support::waitFor([&] { return statusFile()["screen"] == false; }, 20s));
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

    auto const import = [&](Shell::Environment const& session) {
        auto env = manager.managerEnvironment();
        std::vector<std::string> arguments{"--user", "import-environment"};
        for (auto const& [name, value] : session) {
            env[name] = value;
            arguments.push_back(name);
        }
        return Shell::run("/usr/bin/systemctl", arguments, env).status;
    };
    auto const runsOn = [&](Shell::Environment const& session, std::chrono::seconds within) {
        return Support::waitFor(
            [&] {
                auto const status = statusFile();
                auto const started = newest()["env"];
                return std::all_of(session.begin(), session.end(),
                                   [&](auto const& entry) {
                                       return started[entry.first] == entry.second;
                                   }) &&
                       status.is_object() && status["screen"] == true && status["input"] == true;
            },
            within);
    };
    // The desktop's X server comes up and its session start-up imports it.
    Support::Xvfb const first(Support::freeDisplay(), {});
    ASSERT_TRUE(first.ready());
    ASSERT_EQ(0, import({{"DISPLAY", first.name()}}));
    EXPECT_TRUE(runsOn({{"DISPLAY", first.name()}}, 15s)) << statusFile().dump();
    auto const startsOnFirst = starts().size();

    // A later login brings another X server while the first still answers
    // and all is granted. This one admits only holders of its cookie, kept
    // in a folder whose name the manager prints in $'…'.
    auto const cookies = agent.home + "/zo\xC3\xAB dupont/.Xauthority";
    fs::create_directories(fs::path(cookies).parent_path());
    int const number = Support::freeDisplay();
    ASSERT_EQ(0, Shell::run("/usr/bin/xauth", {"-f", cookies, "add", ":" + std::to_string(number),
                                               ".", "0123456789abcdef0123456789abcdef"})
                     .status);
    Support::Xvfb const second(number, {"-auth", cookies});
    ASSERT_TRUE(second.ready());
    Shell::Environment const secondSession{{"DISPLAY", second.name()}, {"XAUTHORITY", cookies}};
    ASSERT_EQ(0, import(secondSession));
    // Well within the minute between probes while everything is granted.
    EXPECT_TRUE(runsOn(secondSession, 10s)) << statusFile().dump();
    EXPECT_EQ(startsOnFirst + 1, starts().size());
}

TEST_F(Supervisor, OnWaylandItAsksTheDesktopOnRequestAndRestoresTheGrantAtItsNextStart) {
    Support::PortalStandIn stand(sandbox / "desktop", {});
    ASSERT_TRUE(stand.ready());
    std::map<std::string, std::string> const wayland{{"XDG_SESSION_TYPE", "wayland"},
                                                     {"WAYLAND_DISPLAY", "wayland-0"},
                                                     {"DBUS_SESSION_BUS_ADDRESS", stand.address()}};
    auto const portal = [&] {
        auto const status = statusFile();
        return status.is_object() && status.contains("portal") ? status["portal"]
                                                               : nlohmann::json();
    };
    auto job = startJob("run", wayland);
    ASSERT_TRUE(waitForStarts(1));
    ASSERT_TRUE(Support::waitFor([&] { return portal().is_object(); }));
    EXPECT_EQ("none", portal()["answer"]);
    EXPECT_EQ(false, statusFile()["screen"]);
    // Never asked and nothing stored: the module stays unloaded, and the
    // child gets no channel.
    auto const maps = Files::read("/proc/" + std::to_string(job->pid()) + "/maps").value_or("");
    for (auto const* library : {"OrlaVistoDesktop", "libgio", "libpipewire"}) {
        EXPECT_EQ(std::string::npos, maps.find(library)) << library;
    }
    EXPECT_FALSE(starts()[0]["env"]["OV_DESKTOP_CHANNEL"].is_string());

    // The window's button or --allow.
    job->signal(SIGUSR1);
    ASSERT_TRUE(Support::waitFor(
        [&] { return portal()["asks"] == 1 && portal()["answer"] != "asking"; }, 20s))
        << statusFile().dump();
    EXPECT_EQ("granted", portal()["answer"]);
    EXPECT_EQ(true, portal()["control"]);
    EXPECT_EQ(false, portal()["remembered"]);
    EXPECT_EQ(true, statusFile()["screen"]);
    EXPECT_EQ(true, statusFile()["input"]);
    EXPECT_EQ(2u, stand.events("dialog").size());
    struct stat info {};
    ASSERT_EQ(0, ::stat((agent.home + "/.orlavisto-portal-grant.json").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    // The newly granted screen restarts the child, with its channel.
    ASSERT_TRUE(waitForStarts(2, 15s));
    EXPECT_EQ("3", starts()[1]["env"]["OV_DESKTOP_CHANNEL"]);
    EXPECT_EQ(true, starts()[1]["channel"]);

    job->signal(SIGTERM);
    ASSERT_TRUE(exitedWith(job->wait(5s), 0));

    // The next start of the job, in the same login: the screen is back
    // without a question, and control is not asked for again.
    auto again = startJob("run", wayland);
    ASSERT_TRUE(Support::waitFor(
        [&] {
            auto const status = statusFile();
            return status.is_object() && status["supervisor"] == again->pid() &&
                   status["screen"] == true;
        },
        20s))
        << statusFile().dump();
    EXPECT_EQ("granted", portal()["answer"]);
    EXPECT_EQ(0, portal()["asks"]);
    EXPECT_EQ(2u, stand.events("dialog").size());
    again->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(again->wait(5s), 0));
}

TEST_F(Supervisor, OnWaylandNeitherAStuckBusNorAFifoAtTheGrantHoldsTheAgents) {
    auto const grantFile = agent.home + "/.orlavisto-portal-grant.json";
    Support::StuckBus stuck(sandbox / "stuck-bus");
    ASSERT_TRUE(stuck.ready());
    struct Case {
        char const* what;
        std::function<void()> prepare;
    };
    Case const Cases[] = {
        {"a stored grant and a bus that accepts and never answers",
         [&] {
             Files::replace(
                 grantFile,
                 R"({"granted":true,"screen_token":"4c6f1f4e-3b1e-4d43-9a4e-0e7f1f6a2b10"})", 0600);
         }},
        {"a FIFO at the grant file's path", [&] { ::mkfifo(grantFile.c_str(), 0600); }},
    };
    for (auto const& c : Cases) {
        std::filesystem::remove(grantFile);
        std::filesystem::remove(agent.runs);
        c.prepare();
        auto job = startJob("exit:1", {{"XDG_SESSION_TYPE", "wayland"},
                                       {"WAYLAND_DISPLAY", "wayland-0"},
                                       {"DBUS_SESSION_BUS_ADDRESS", stuck.address()}});
        // The first agent, its status, and a restart after the agent's failure.
        EXPECT_TRUE(waitForStarts(1)) << c.what;
        EXPECT_TRUE(Support::waitFor([&] {
            return statusFile().is_object() && statusFile()["supervisor"] == job->pid();
        })) << c.what;
        EXPECT_TRUE(waitForStarts(2, 20s)) << c.what;
        EXPECT_TRUE(statusFile().contains("portal")) << c.what;
        job->signal(SIGTERM);
        EXPECT_TRUE(exitedWith(job->wait(5s), 0)) << c.what;
    }
}

TEST_F(Supervisor, OnWaylandWithoutASessionBusTheQuestionEndsAsUnavailable) {
    auto job = startJob("run", {{"XDG_SESSION_TYPE", "wayland"},
                                {"WAYLAND_DISPLAY", "wayland-0"},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sandbox / "no-bus"}});
    ASSERT_TRUE(waitForStarts(1));
    ASSERT_TRUE(Support::waitFor([&] { return statusFile().contains("portal"); }));
    job->signal(SIGUSR1);
    // Whoever asked sees the question over, and why.
    ASSERT_TRUE(Support::waitFor([&] { return statusFile()["portal"]["asks"] == 1; }))
        << statusFile().dump();
    EXPECT_EQ("unavailable", statusFile()["portal"]["answer"]);
    EXPECT_EQ(false, statusFile()["screen"]);
    EXPECT_TRUE(job->running());
    job->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(job->wait(5s), 0));
}

} // namespace
