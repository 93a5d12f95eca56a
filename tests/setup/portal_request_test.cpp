// Asking for the desktop's grant against a stand-in supervisor process: a
// real signal, a real status file rewritten as the question opens and ends.

#include "SetupUI/portal_request.h"
#include "core/clock.h"
#include "core/files.h"
#include "support/process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using PortalRequest::Outcome;

/// Whether `pid` runs, as the service manager would say: a process that
/// ended but was not waited for yet counts as gone.
bool alive(int32_t pid) {
    auto const stat = Files::read("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return false;
    }
    auto const end = stat->rfind(')');
    return end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] != 'Z';
}

/// The requester's sources over the stand-in's status file and pid.
PortalRequest::Sources sourcesFor(std::string const& status, std::optional<int32_t> job,
                                  std::function<double()> now = Clock::wall, bool wayland = false) {
    auto sources = PortalRequest::system();
    sources.wayland = [wayland] { return wayland; };
    sources.job = [job]() -> std::optional<int32_t> {
        return job && alive(*job) ? job : std::nullopt;
    };
    sources.status = [status, now](std::optional<int32_t> pid) {
        return Permissions::readStatus(status, pid, now());
    };
    return sources;
}

bool waitForFile(std::string const& path) {
    for (int round = 0; round < 500; ++round) {
        if (::access(path.c_str(), F_OK) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(PortalRequest, AsksTheSupervisorAndWaitsForItsAnswer) {
    struct Case {
        char const* before;
        char const* after;
        Outcome expected;
        bool signalled; ///< the stand-in was asked
    };
    Case const Cases[] = {
        {"none,0,0,0,0", "granted,1,1,1,1", Outcome::granted, true},
        // The first question of a portal that forgets control: both asked.
        {"none,0,0,0,0", "granted,1,1,1,0", Outcome::granted, true},
        {"none,0,0,0,0", "granted,1,0,0,0", Outcome::screenOnly, true},
        {"none,1,0,1,0", "cancelled,1,0,1,0", Outcome::controlRefused, true},
        {"none,0,0,1,0", "cancelled,0,0,1,0", Outcome::cancelled, true},
        {"cancelled,0,0,1,0", "denied,0,0,1,0", Outcome::denied, true},
        // The desktop's backend crashed after Share: not the user's refusal.
        {"none,0,0,1,0", "interrupted,0,0,1,0", Outcome::interrupted, true},
        {"none,0,0,0,0", "unsupported,0,0,0,0", Outcome::unsupported, true},
        {"none,0,0,0,0", "unavailable,0,0,0,0", Outcome::unavailable, true},
        {"none,0,0,1,1", "failed,0,0,1,1", Outcome::failed, true},
        {"none,0,0,1,1", "exit", Outcome::stopped, true},
        // Nothing left to ask for.
        {"none,1,1,1,1", "failed,0,0,0,0", Outcome::granted, false},
        {"granted,1,0,0,0", "failed,0,0,0,0", Outcome::screenOnly, false},
        // An X11 session: no portal key, and a signal would end that
        // supervisor.
        {"x11,1", "exit", Outcome::noPortal, false},
        {"x11,0", "exit", Outcome::noPortalNoScreen, false},
    };
    for (auto const& [before, after, expected, signalled] : Cases) {
        Support::Sandbox sandbox;
        auto const status = sandbox / "status.json";
        Support::Process supervisor(OV_FAKE_SUPERVISOR, {status, before, after},
                                    Support::environment());
        ASSERT_TRUE(waitForFile(status));
        EXPECT_EQ(expected, PortalRequest::askAndWait(sourcesFor(status, supervisor.pid())))
            << before << " -> " << after;
        if (!signalled) {
            // Not even asking: the stand-in would show it, or have ended.
            EXPECT_EQ(std::nullopt, supervisor.wait(std::chrono::milliseconds(400))) << before;
            auto const now = Permissions::readStatus(status, supervisor.pid(), Clock::wall());
            EXPECT_TRUE(!now.portal || now.portal->answer != Permissions::PortalAnswer::asking)
                << before;
        }
    }
}

TEST(PortalRequest, WithoutAJobOrAFreshStatusNothingIsSent) {
    Support::Sandbox sandbox;
    auto const status = sandbox / "status.json";
    EXPECT_EQ(Outcome::notRunning, PortalRequest::askAndWait(sourcesFor(status, std::nullopt)));

    Support::Process supervisor(OV_FAKE_SUPERVISOR, {status, "none,0,0,1,0", "granted,1,1,1,0"},
                                Support::environment());
    ASSERT_TRUE(waitForFile(status));
    auto const fresh = Permissions::readStatus(status, supervisor.pid(), Clock::wall());
    ASSERT_TRUE(fresh.portal);
    // Another process's status, or one gone stale, tells nothing: no signal.
    EXPECT_FALSE(PortalRequest::send(supervisor.pid() + 1, {}));
    EXPECT_FALSE(PortalRequest::send(
        supervisor.pid(), Permissions::readStatus(status, supervisor.pid(), Clock::wall() + 200)));
    EXPECT_FALSE(PortalRequest::send(std::nullopt, fresh));
    EXPECT_TRUE(PortalRequest::send(supervisor.pid(), fresh));

    // Asked from a Wayland session, a status without a portal report is a
    // helper that has not reported yet, not an X11 session to give X11
    // advice for; and nothing is sent to it.
    auto const quietStatus = sandbox / "quiet.json";
    Support::Process quiet(OV_FAKE_SUPERVISOR, {quietStatus, "x11,0", "exit"},
                           Support::environment());
    ASSERT_TRUE(waitForFile(quietStatus));
    EXPECT_EQ(Outcome::notReported,
              PortalRequest::askAndWait(sourcesFor(quietStatus, quiet.pid(), Clock::wall, true)));
    EXPECT_EQ(std::nullopt, quiet.wait(std::chrono::milliseconds(400)));
}

TEST(PortalRequest, AJobThatChangesOrGoesStaleWhileAskingEndsTheWait) {
    // The stand-in answers only after 300 ms: the first look sees it asking.
    using Make = std::function<PortalRequest::Sources(std::string const& status, int32_t pid)>;
    std::pair<char const*, Make> const Cases[] = {
        {"another job",
         [](std::string const& status, int32_t pid) {
             auto sources = sourcesFor(status, pid);
             sources.job = [pid, calls = 0]() mutable -> std::optional<int32_t> {
                 return ++calls == 1 ? pid : pid + 1;
             };
             return sources;
         }},
        // A clock that moves on by three minutes each look: the report goes
        // stale long before the answer comes.
        {"a stale report",
         [](std::string const& status, int32_t pid) {
             return sourcesFor(status, pid, [now = Clock::wall()]() mutable {
                 auto const then = now;
                 now += 180;
                 return then;
             });
         }},
    };
    for (auto const& [name, make] : Cases) {
        Support::Sandbox sandbox;
        auto const status = sandbox / "status.json";
        Support::Process supervisor(OV_FAKE_SUPERVISOR, {status, "none,0,0,1,0", "granted,1,1,1,0"},
                                    Support::environment());
        ASSERT_TRUE(waitForFile(status));
        EXPECT_EQ(Outcome::stopped, PortalRequest::askAndWait(make(status, supervisor.pid())))
            << name;
    }
}

TEST(PortalRequest, TheMomentBetweenTwoQuestionsIsNotTheirEnd) {
    // Reports in turn, as looks at the status file find them; the last one
    // stays. A screen granted without control, and no refusal, is waited out
    // for a while (25 looks), since the control question may follow.
    auto const report = [](char const* answer, uint32_t asks, bool screen, bool input) {
        Permissions::PortalAnswer value = Permissions::PortalAnswer::none;
        std::string const name = answer;
        if (name == "asking") {
            value = Permissions::PortalAnswer::asking;
        } else if (name == "granted") {
            value = Permissions::PortalAnswer::granted;
        } else if (name == "cancelled") {
            value = Permissions::PortalAnswer::cancelled;
        }
        return Permissions::State{screen, input,
                                  Permissions::PortalReport{value, asks, true, false}};
    };
    struct Case {
        char const* name;
        std::vector<Permissions::State> reports;
        Outcome expected;
        int looks;
    };
    Case const Cases[] = {
        {"both questions answered",
         {report("none", 0, false, false), report("asking", 0, false, false),
          report("granted", 1, true, false), report("asking", 1, true, false),
          report("granted", 2, true, true)},
         Outcome::granted,
         4},
        {"the control question cancelled",
         {report("none", 0, false, false), report("asking", 0, false, false),
          report("granted", 1, true, false), report("asking", 1, true, false),
          report("cancelled", 2, true, false)},
         Outcome::controlRefused,
         4},
        {"no second question ever",
         {report("none", 0, false, false), report("granted", 1, true, false)},
         Outcome::controlRefused,
         25},
    };
    for (auto const& [name, reports, expected, looks] : Cases) {
        size_t next = 0;
        int paused = 0;
        int signals = 0;
        PortalRequest::Sources const sources{
            .job = [] { return std::optional<int32_t>(7); },
            .status =
                [&](std::optional<int32_t>) {
                    return reports[std::min(next++, reports.size() - 1)];
                },
            .signal =
                [&](int32_t) {
                    ++signals;
                    return true;
                },
            .pause = [&] { ++paused; },
            .wayland = [] { return true; },
        };
        EXPECT_EQ(expected, PortalRequest::askAndWait(sources)) << name;
        EXPECT_EQ(looks, paused) << name;
        EXPECT_EQ(1, signals) << name;
    }
}

} // namespace
