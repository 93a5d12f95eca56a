// The supervisor's restart rules over a test clock: every wait is recorded,
// none is slept.

#include "helper/supervisor.h"
#include "support/process.h"
#include "support/sandbox.h"

#include <deque>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

// A wait status keeps the exit code in its second byte, so exited(1) is 256 and exited(0) is 0.
int exited(int code) {
    return W_EXITCODE(code, 0);
}
// The low seven bits of a wait status name the signal that ended the process, so the bare number
// is already the status of a child killed without a core dump.
int killedBy(int signal) {
    return signal;
}

/// One child run as the fake sees it: how it ends, how long it lasts, and what
/// happens meanwhile.
struct ChildRun {
    int waitStatus;
    double seconds = 1;
    // The script's time moves on during this run, so scriptTime answers differently before and
    // after it.
    bool replacesScript = false;
    bool permissionRestart = false; ///< the watcher stopped it for a new grant
};

// Plays the clock, the service manager, the probe and the agent child for the supervisor, and
// records what was asked of it. Time moves only in sleep and spawnAgent, which makes the waits
// exact. The functions world() returns hold a pointer to this object, so it must outlive them and
// must not be moved meanwhile.
class FakeWorld {
  public:
    explicit FakeWorld(std::deque<ChildRun> runs) : runs_(std::move(runs)) {}

    Supervisor::World world() {
        return {
            .now = [this] { return clock_; },
            .sleep =
                [this](unsigned seconds) {
                    sleeps.push_back(seconds);
                    clock_ += seconds;
                },
            .scriptTime =
                [this] {
                    // The counter serves as the seconds of the modification time, so a replaced
                    // script is one whole second newer.
                    return std::optional<timespec>(timespec{scriptVersion_, 0});
                },
            .session =
                [this] {
                    // Asks are counted even when the answer is empty, so a test can tell "not
                    // asked" from "no answer".
                    ++sessionAsks;
                    return managerSession;
                },
            .probe =
                [this](Shell::Environment const& session) {
                    probedIn.push_back(session);
                    return probed;
                },
            .report = [this](Permissions::State) { ++reports; },
            .spawnAgent =
                [this](Shell::Environment const& session) {
                    startedIn.push_back(session);
                    // Ran out of scripted runs: end cleanly so the loop returns.
                    ChildRun const run = runs_.empty() ? ChildRun{exited(0)} : runs_.front();
                    if (!runs_.empty()) {
                        runs_.pop_front();
                    }
                    ++spawns;
                    // The flag is copied as the run begins, so the supervisor must have set it
                    // before it calls spawnAgent.
                    hadScreen.push_back(shared.childHasScreen);
                    // The whole run passes at once: when this call returns, the clock is ahead by
                    // the length of the run, and the supervisor can tell a long run from a short
                    // one by the difference.
                    clock_ += run.seconds;
                    scriptVersion_ += run.replacesScript ? 1 : 0;
                    if (run.permissionRestart) {
                        // The flag is set under the lock and before the run returns, as the
                        // watcher's thread would do it, so the supervisor finds it set when it
                        // looks at how the child ended.
                        std::lock_guard guard(shared.lock);
                        shared.restartForPermission = true;
                    }
                    return run.waitStatus;
                },
        };
    }

    std::vector<unsigned> sleeps;
    std::vector<bool> hadScreen;
    int spawns = 0;
    int reports = 0;
    int sessionAsks = 0;
    Permissions::State probed;
    /// What the service manager answers for the desktop session.
    std::optional<Shell::Environment> managerSession;
    std::vector<Shell::Environment> probedIn;
    std::vector<Shell::Environment> startedIn;
    Supervisor::Shared shared;

  private:
    std::deque<ChildRun> runs_;
    double clock_ = 1000;
    time_t scriptVersion_ = 1;
};

// Once the scripted runs are used up, the fake's clean end makes supervise() return. That last
// start adds no wait, so a list of plain failures gives one wait for each run.
std::vector<unsigned> sleepsFor(std::deque<ChildRun> runs) {
    FakeWorld fake(std::move(runs));
    Supervisor::supervise(fake.world(), fake.shared);
    return fake.sleeps;
}

TEST(SupervisorRules, BackOffGrowsByFiveUpToSixtyAndResetsAfterALongRun) {
    struct Case {
        char const* name;
        std::deque<ChildRun> runs;
        std::vector<unsigned> expected;
    };
    // Twelve failures climb from 5 to 60 s; the thirteenth and fourteenth are there to show that
    // the wait stays at 60.
    std::deque<ChildRun> fourteenQuick(14, ChildRun{exited(1), 2});
    // A long run starts the sequence over: in the third case the run of 120 s is followed by a
    // wait of 5, and the failure of 1 s after it waits 5 again, not 10. The limit belongs to the
    // long side, so 60 s resets and 59.9 s does not. Exit code 127 after 0 s is treated like any
    // other quick failure.
    const Case Cases[] = {
        {"fourteen quick failures",
         fourteenQuick,
         {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 60, 60}},
        {"three signal ends after 10 s",
         {{killedBy(SIGKILL), 10}, {killedBy(SIGSEGV), 10}, {killedBy(SIGTERM), 10}},
         {5, 10, 15}},
        {"a run of two minutes resets the sequence",
         {{exited(1), 1}, {exited(1), 1}, {exited(1), 120}, {exited(1), 1}},
         {5, 10, 5, 5}},
        {"exactly 60 s counts as long", {{exited(1), 1}, {exited(1), 60}}, {5, 5}},
        {"just under 60 s counts as short", {{exited(1), 1}, {exited(1), 59.9}}, {5, 10}},
        {"a child that could not start", {{exited(127), 0}, {exited(127), 0}}, {5, 10}},
    };
    for (auto const& [name, runs, expected] : Cases) {
        EXPECT_EQ(expected, sleepsFor(runs)) << name;
    }
}

TEST(SupervisorRules, CleanEndStopsUnlessTheScriptWasReplaced) {
    {
        // A clean end with an unchanged script is final: one start, no wait.
        FakeWorld fake({{exited(0), 5}});
        Supervisor::supervise(fake.world(), fake.shared);
        EXPECT_EQ(1, fake.spawns);
        EXPECT_TRUE(fake.sleeps.empty());
    }
    {
        // Replaced during a run after failures: one second, and the counter is reset.
        FakeWorld fake({{exited(1), 1}, {exited(1), 1}, {exited(0), 3, true}, {exited(1), 1}});
        Supervisor::supervise(fake.world(), fake.shared);
        // Two failures wait 5 and 10, the clean end with a new script waits 1, and the failure
        // after it is back at 5 instead of 15. The fifth start is the fake's clean end after the
        // four scripted runs.
        EXPECT_EQ((std::vector<unsigned>{5, 10, 1, 5}), fake.sleeps);
        EXPECT_EQ(5, fake.spawns);
    }
}

TEST(SupervisorRules, PermissionRestartIsImmediateAndKeepsTheCounter) {
    // An end by SIGTERM would count as a failure on its own; the flag makes the difference. No
    // wait is recorded for it, and the next failure waits 10, so the count was neither raised nor
    // reset.
    FakeWorld fake({{exited(1), 1}, {killedBy(SIGTERM), 4, false, true}, {exited(1), 1}});
    Supervisor::supervise(fake.world(), fake.shared);
    EXPECT_EQ((std::vector<unsigned>{5, 10}), fake.sleeps);
    EXPECT_EQ(4, fake.spawns);
    EXPECT_EQ(4, fake.reports); // a probe and a report before every start
}

TEST(SupervisorRules, EachStartRecordsTheScreenStateItWasProbedWith) {
    FakeWorld fake({{exited(1), 1}});
    fake.probed = {true, false, std::nullopt};
    Supervisor::supervise(fake.world(), fake.shared);
    // Two entries, because the failed run is followed by the fake's clean one, and both starts
    // must carry the probed state.
    EXPECT_EQ((std::vector<bool>{true, true}), fake.hadScreen);
}

TEST(SupervisorRules, WatcherAsksForTheSessionEveryRoundAndProbesLessOnceAllIsGranted) {
    // Two minutes of rounds: the session every 3 s whatever the permissions,
    // the probe every 3 s until both are granted and then every 60 s; on
    // Wayland, whose module wakes the watcher on every change, every 60 s.
    const std::pair<Permissions::State, int> Cases[] = {
        {{false, false, std::nullopt}, 40},
        {{true, false, std::nullopt}, 40},
        {{false, true, std::nullopt}, 40},
        {{true, true, std::nullopt}, 2},
        {{false, false, Permissions::PortalReport{}}, 2}};
    // Forty rounds of 3 s start at 0 to 117 s. A probe due every 3 s therefore runs 40 times, and
    // one due every 60 s runs twice, at 0 and at 60 s. The last row has nothing granted and still
    // expects 2, so the presence of a portal report decides there, not the grants.
    for (auto const& [probed, probes] : Cases) {
        FakeWorld fake({});
        fake.probed = probed;
        auto const world = fake.world();
        // Carries the time of the next probe from one round to the next, so it has to live outside
        // the loop; a fresh one each round would lose the 60 s spacing.
        Supervisor::Watch last;
        for (int round = 0; round < 40; ++round) {
            unsigned const pause = Supervisor::watch(world, fake.shared, last);
            EXPECT_EQ(3u, pause);
            // watch() only returns the pause and leaves the waiting to its caller. Without this
            // call the fake clock would stand still.
            world.sleep(pause);
        }
        EXPECT_EQ(40, fake.sessionAsks);
        EXPECT_EQ(probes, fake.reports);
        EXPECT_EQ(probes, static_cast<int>(fake.probedIn.size()));
    }
}

TEST(SupervisorRules, WatcherStopsOnlyAChildThatStartedWithoutTheScreen) {
    struct Case {
        char const* name;
        bool childHasScreen;
        bool alreadyRestarting;
        Permissions::State probed;
        bool stopped;
    };
    // Each row that expects no stop lacks one condition of the first: the child already has the
    // screen, a restart is already marked, or the screen is not granted.
    const Case Cases[] = {
        {"screen newly granted", false, false, {true, false, std::nullopt}, true},
        {"child started with the screen", true, false, {true, true, std::nullopt}, false},
        {"a restart is already under way", false, true, {true, false, std::nullopt}, false},
        {"only input granted", false, false, {false, true, std::nullopt}, false},
    };
    for (auto const& [name, hadScreen, restarting, probed, stopped] : Cases) {
        // The agent child leads its own process group, as the real one does.
        Support::Process sleeper("/usr/bin/setsid", {"/bin/sleep", "30"}, Support::environment());
        // Until setsid has taken effect, no process group bears the child's pid, and a signal sent
        // to that group would find nobody.
        ASSERT_TRUE(Support::waitFor([&] { return ::getpgid(sleeper.pid()) == sleeper.pid(); }));
        FakeWorld fake({});
        fake.shared.child = sleeper.pid();
        fake.shared.childHasScreen = hadScreen;
        fake.shared.restartForPermission = restarting;
        fake.probed = probed;
        Supervisor::Watch last;
        Supervisor::watch(fake.world(), fake.shared, last);
        // An expected stop ends the wait early, so the 5 s are only an upper limit. Where no stop
        // is expected the full 100 ms pass and the status stays empty.
        auto const status = sleeper.wait(std::chrono::milliseconds(stopped ? 5000 : 100));
        EXPECT_EQ(stopped, status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << name;
        // A stop must leave the mark behind for the supervisor, and a mark that was already there
        // must not be cleared by the watcher.
        EXPECT_EQ(stopped || restarting, fake.shared.restartForPermission) << name;
    }
}

TEST(SupervisorRules, ChildrenAndProbesRunInTheSessionTheManagerKnows) {
    Shell::Environment const desktop{{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/u/.Xauthority"}};
    FakeWorld fake({{exited(1), 1}});
    // A session left from before, with another display, which the manager's answer must replace
    // before the first probe and the first start.
    fake.shared.session = {{"DISPLAY", ":7"}};
    fake.managerSession = desktop;
    Supervisor::supervise(fake.world(), fake.shared);
    // One entry for the failed run and one for the clean end after it; the probe before each must
    // have used the same session.
    EXPECT_EQ((std::vector<Shell::Environment>{desktop, desktop}), fake.startedIn);
    EXPECT_EQ(fake.startedIn, fake.probedIn);
    EXPECT_EQ(desktop, fake.shared.childSession);

    // A manager that cannot be asked for a moment is no session that went away.
    FakeWorld unreachable({});
    unreachable.shared.session = desktop;
    // An empty optional means "no answer", so the known session stays in use. An empty environment
    // would be an answer: no desktop session.
    unreachable.managerSession = std::nullopt;
    Supervisor::supervise(unreachable.world(), unreachable.shared);
    EXPECT_EQ((std::vector<Shell::Environment>{desktop}), unreachable.startedIn);
}

// Everything granted and probed a moment ago: only the session tells that a
// new login brought another display while the old one still answers.
TEST(SupervisorRules, WatcherRestartsAChildWhenTheDesktopSessionAppearsOrChanges) {
    struct Case {
        char const* name;
        Shell::Environment childSession;
        std::optional<Shell::Environment> manager;
        bool stopped;
    };
    Shell::Environment const none;
    Shell::Environment const first{{"DISPLAY", ":0"}};
    Shell::Environment const second{{"DISPLAY", ":1"}};
    // "None" is an answer without variables and std::nullopt is no answer at all. With the same
    // child, the first must stop it and the second must leave it running.
    const Case Cases[] = {
        {"a display appeared after a new login", none, first, true},
        {"the display changed", first, second, true},
        {"the display went away", first, none, true},
        {"the same display", first, first, false},
        {"the manager cannot be asked", first, std::nullopt, false},
    };
    for (auto const& [name, started, manager, stopped] : Cases) {
        Support::Process sleeper("/usr/bin/setsid", {"/bin/sleep", "30"}, Support::environment());
        ASSERT_TRUE(Support::waitFor([&] { return ::getpgid(sleeper.pid()) == sleeper.pid(); }));
        FakeWorld fake({});
        fake.probed = {true, true, std::nullopt};
        fake.shared.child = sleeper.pid();
        fake.shared.childHasScreen = true;
        fake.shared.session = started;
        fake.shared.childSession = started;
        fake.managerSession = manager;
        auto const world = fake.world();
        // The next probe is 50 s away and the last one ran in the child's own session, so only a
        // changed session can bring one now. As the child already has the screen, a new grant
        // cannot be the reason for a stop either.
        Supervisor::Watch last{.nextProbe = world.now() + 50, .probedIn = started};
        Supervisor::watch(world, fake.shared, last);
        auto const status = sleeper.wait(std::chrono::milliseconds(stopped ? 5000 : 100));
        EXPECT_EQ(stopped, status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << name;
        // A changed session uses the same mark as a new grant, which lets the supervisor start the
        // next child without a wait.
        EXPECT_EQ(stopped, fake.shared.restartForPermission) << name;
        // A new session is probed at once, for the status file to tell of it.
        EXPECT_EQ(stopped ? std::vector<Shell::Environment>{*manager}
                          : std::vector<Shell::Environment>{},
                  fake.probedIn)
            << name;
    }
}

} // namespace
