// The systemd backend under a private user manager: the job really runs, and
// what it was given is read back from the running process.

#include "agent/agent.h"
#include "agent/systemd_service.h"
#include "agent_home.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/shell.h"
#include "support/joined_handshake.h"
#include "support/user_manager.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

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

TEST_F(Systemd, TheJobRunsTheHelperWithItsArgumentsAndTheRelayStaysPrivate) {
    std::string const relay = "wss://relay \"quoted\" back\\slash 100% $HOME ${X} <&> 'single'";
    ASSERT_TRUE(Agent::install(relay));
    ASSERT_TRUE(Support::waitFor([] { return jobStarted().has_value(); }));
    auto const started = *jobStarted();
    EXPECT_EQ((std::vector<std::string>{Paths::helperExecutable(), Paths::agentScript(), "--tray"}),
              started.arguments);
    EXPECT_EQ(std::string::npos, Files::read(Paths::unit()).value_or(relay).find("relay "));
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
    // What the agent printed may hold the relay: the log goes, and so do the
    // copies of its tail that an earlier version's cut left when stopped.
    Files::replace(Paths::log(), "relay up\n", 0600);
    auto const leftover = Paths::log() + ".Ab12Cd";
    Files::replace(leftover, "relay up\n", 0600);
    Agent::uninstall();
    EXPECT_EQ(std::nullopt, Agent::pid());
    for (auto const& path :
         {Paths::unit(), Paths::agentDir(), Paths::config(), Paths::log(), leftover}) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_FALSE(Agent::startsThisApp());
}

TEST_F(Systemd, ALinkThatCannotBeCarriedOutLeavesTheRunningJobAlone) {
    ASSERT_TRUE(Agent::install("r1"));
    ASSERT_TRUE(Support::waitFor([] { return Agent::pid().has_value(); }));
    auto const running = Agent::pid();
    auto const unit = Files::read(Paths::unit());

    // A relay no job could carry changes nothing at all.
    for (auto const& relay :
         {std::string("r\r\nExecStartPre=/bin/false"), std::string(8192, 'r')}) {
        EXPECT_FALSE(Agent::install(relay));
        EXPECT_EQ("r1", Agent::savedRelay());
        EXPECT_EQ(unit, Files::read(Paths::unit()));
        EXPECT_EQ(running, Agent::pid());
    }

    // A job file that cannot be written keeps the new relay and the old job.
    auto const units = fs::path(Paths::unit()).parent_path();
    fs::rename(units, units.string() + ".aside");
    Files::replace(units, "not a folder");
    EXPECT_FALSE(Agent::install("r2"));
    EXPECT_EQ("r2", Agent::savedRelay());
    EXPECT_EQ(running, Agent::pid());
    fs::remove(units);
    fs::rename(units.string() + ".aside", units);
}

TEST_F(Systemd, ACopyOutsideTheApplicationsFoldersNeverTakesTheJobFromAnInstalledOne) {
    // This program's bundle lies in the build folder, as a download that
    // could not replace the installed copy lies in the download folder.
    ASSERT_TRUE(Agent::install("r1"));
    auto const unit = Files::read(Paths::unit());
    auto const installed = Paths::home() + "/Applications/OrlaVisto.app";
    auto const helper = installed + "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS";
    fs::create_directories(helper);
    Files::replace(helper + "/OrlaVistoHelper", "#!/bin/sh\n", 0755);

    EXPECT_FALSE(Agent::install("r2"));
    EXPECT_FALSE(Agent::renewJob());
    EXPECT_EQ(unit, Files::read(Paths::unit()));

    // Without an installed copy it may, as a first install from anywhere.
    fs::remove_all(installed);
    EXPECT_TRUE(Agent::install("r2"));
    Agent::uninstall();
}

TEST_F(Systemd, AJobWhoseFileIsGoneStillRunsAndRemovalStopsIt) {
    ASSERT_TRUE(Agent::install("r"));
    ASSERT_TRUE(Support::waitFor([] { return Agent::pid().has_value(); }));
    fs::remove(Paths::unit());
    Shell::run("/usr/bin/systemctl", {"--user", "daemon-reload"});
    EXPECT_TRUE(Agent::pid().has_value());

    Agent::uninstall();
    EXPECT_EQ(std::nullopt, Agent::pid());
    auto const state = Shell::run("/usr/bin/systemctl",
                                  {"--user", "show", "-p", "ActiveState", "com.orlavisto.agent"});
    EXPECT_EQ("ActiveState=inactive\n", state.output);
}

TEST_F(Systemd, AJobAnEarlierVersionWroteWithTheRelayIsWrittenAnewAndRestarted) {
    ASSERT_TRUE(Agent::install("r"));
    ASSERT_TRUE(Support::waitFor([] { return Agent::pid().has_value(); }));
    EXPECT_FALSE(Agent::renewJob()); // today's job: nothing to do

    // The job as the earlier version wrote it, running.
    ASSERT_TRUE(SystemdService().writeJob(
        {{Paths::helperExecutable(), Paths::agentScript(), "--tray", "--relay", "r"}}));
    ASSERT_TRUE(Agent::restart());
    ASSERT_TRUE(Support::waitFor([] {
        auto const started = jobStarted();
        return started && started->arguments.size() == 5 && started->pid == Agent::pid();
    }));
    EXPECT_TRUE(Agent::startsThisApp());

    EXPECT_TRUE(Agent::renewJob());
    ASSERT_TRUE(Support::waitFor([] {
        auto const started = jobStarted();
        return started && started->arguments.size() == 3 && started->pid == Agent::pid();
    }));
    EXPECT_EQ(std::string::npos, Files::read(Paths::unit()).value_or("--relay").find("--relay"));

    // Another copy's job is the keep-alive rule's to replace, not this one's.
    ASSERT_TRUE(SystemdService().writeJob({{"/elsewhere/OrlaVistoHelper", "s", "--relay", "r"}}));
    EXPECT_FALSE(Agent::renewJob());
    Agent::uninstall();
}

TEST_F(Systemd, AJobAnEarlierVersionHadTheManagerLogIsWrittenAnew) {
    ASSERT_TRUE(Agent::install("r"));
    ASSERT_TRUE(Support::waitFor([] { return Agent::pid().has_value(); }));
    // The same arguments, but the manager opens the log, as units of the
    // versions before the helper opened its own did.
    auto unit = Files::read(Paths::unit()).value_or("");
    auto const service = unit.find("[Service]\n");
    ASSERT_NE(std::string::npos, service);
    unit.insert(service + 10, "StandardOutput=append:%t/orlavisto-agent.log\n"
                              "StandardError=append:%t/orlavisto-agent.log\n");
    ASSERT_EQ(0, Files::replace(Paths::unit(), unit, 0600));

    EXPECT_TRUE(Agent::renewJob());
    EXPECT_EQ(std::string::npos, Files::read(Paths::unit()).value_or("append:").find("append:"));
    EXPECT_TRUE(Support::waitFor([] { return Agent::pid().has_value(); }));
    EXPECT_FALSE(Agent::renewJob()); // now today's job
    Agent::uninstall();
}

TEST_F(Systemd, WhereOnlyTheSessionBusLeadsToTheManagerItIsAskedThere) {
    ASSERT_TRUE(Agent::install("r"));
    ASSERT_TRUE(Support::waitFor([] { return Agent::pid().has_value(); }));
    auto const running = Agent::pid();

    // The manager's own socket out of reach; its session bus, as a login
    // has it, which the manager joins once the bus has started.
    auto const elsewhere = sandbox / "elsewhere";
    fs::create_directories(elsewhere);
    auto const bus = "unix:path=" + manager->runtimeDir() + "/bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", elsewhere.c_str(), 1);
    SystemdService throughBus;
    EXPECT_TRUE(Support::waitFor([&] { return throughBus.list().pid == running; }));
    throughBus.unload();
    EXPECT_FALSE(throughBus.list().loaded);
    throughBus.start();
    auto const restarted = throughBus.list().pid;
    EXPECT_TRUE(restarted.has_value());
    EXPECT_NE(running, restarted);

    ::setenv("XDG_RUNTIME_DIR", manager->runtimeDir().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(restarted, Agent::pid());
}

TEST_F(Systemd, ArgumentsWithSpecialCharactersReachTheJobUnchanged) {
    std::vector<std::string> const Arguments = {
        "plain", "",      "with space", "q\"uote",   "back\\slash",
        "100%",  "$HOME", "tab\there",  "new\nline", "<xml & 'specials'> ${X} $$ %h"};
    // The executable's path is taken as a path: "$" stays, "%" is a specifier.
    auto const folder = Paths::home() + "/$HOME $$ 100% \xC3\xA9t\xC3\xA9";
    fs::create_directories(folder);
    auto const program = folder + "/OrlaVistoHelper";
    fs::copy_file(Paths::helperExecutable(), program);

    std::vector<std::string> job{program};
    job.insert(job.end(), Arguments.begin(), Arguments.end());
    SystemdService service;
    ASSERT_TRUE(service.writeJob({job}));
    ASSERT_TRUE(service.load());
    ASSERT_TRUE(Support::waitFor([] { return jobStarted().has_value(); }));
    EXPECT_EQ(job, jobStarted()->arguments);
    // The unit reads back as systemd read it.
    EXPECT_EQ(job, service.installedArguments());
    Agent::uninstall();
}

/// A relay that joins every client's "BEGIN" to its first message, in front
/// of the manager's own socket, at `runtime`/systemd/private.
struct JoinedInFront {
    static std::string made(std::string const& runtime) {
        fs::create_directories(runtime + "/systemd");
        return runtime;
    }
    JoinedInFront(std::string const& runtime, std::string const& managerRuntime)
        : folder(made(runtime)),
          relay(runtime + "/systemd/private", managerRuntime + "/systemd/private") {}
    std::string folder;
    Support::JoinedHandshake relay;
};

double secondsSince(std::chrono::steady_clock::time_point begun) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

// The fault itself, with nothing of ours in between: the manager answers no
// call that reached it in one read with the handshake's last line, until the
// client writes again.
TEST_F(Systemd, TheManagerLeavesACallReadWithTheHandshakeUnansweredUntilMoreBytesCome) {
    JoinedInFront const front(sandbox / "front", manager->runtimeDir());
    ASSERT_TRUE(front.relay.ready());
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        ManagerBus::privateAddress(front.folder).c_str(),
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
    ASSERT_NE(nullptr, connection) << error->message;
    struct Answer {
        std::chrono::steady_clock::time_point begun;
        bool finished = false;
        bool arrived = false;
        double after = 0;
    };
    auto const call = [&](Answer& answer) {
        g_dbus_connection_call(
            connection, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.DBus.Peer", "Ping",
            nullptr, G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* answer = static_cast<Answer*>(data);
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                answer->finished = true;
                answer->arrived = reply != nullptr;
                answer->after = secondsSince(answer->begun);
                if (reply != nullptr) {
                    g_variant_unref(reply);
                }
            },
            &answer);
    };
    auto const run = [](double seconds, std::function<bool()> const& done) {
        auto const until = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
        while (!done() && g_get_monotonic_time() < until) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    auto const begun = std::chrono::steady_clock::now();
    Answer first{begun};
    call(first);
    run(1.5, [&] { return first.finished; });
    EXPECT_FALSE(first.arrived) << "answered after " << first.after << " s";
    EXPECT_EQ(1, front.relay.joined());

    Answer second{begun};
    auto const wrote = secondsSince(begun);
    call(second);
    run(10, [&] { return first.finished && second.finished; });
    EXPECT_TRUE(first.arrived);
    EXPECT_TRUE(second.arrived);
    std::cout << "first call unanswered for " << wrote << " s, answered " << first.after - wrote
              << " s after the client wrote again\n";
    // Calls still out end with the connection, before their answers go.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    run(10, [&] { return first.finished && second.finished; });
    g_object_unref(connection);
}

// Every new connection meets the fault here, as `--link` meets it now and
// then: what a link does still answers at once.
TEST_F(Systemd, ALinkOnConnectionsThatMeetTheFaultEveryTimeTakesNoLongerThanUsual) {
    JoinedInFront const front(sandbox / "front", manager->runtimeDir());
    ASSERT_TRUE(front.relay.ready());
    ::setenv("XDG_RUNTIME_DIR", front.folder.c_str(), 1);
    // What a fresh `--link` does first: stop, list, import, enable, reload,
    // start; each step on a connection of its own, so each meets the fault.
    double slowest = 0;
    auto const timed = [&](char const* step, auto&& work) {
        Agent::useService(std::make_unique<SystemdService>());
        auto const begun = std::chrono::steady_clock::now();
        work();
        auto const took = secondsSince(begun);
        slowest = std::max(slowest, took);
        std::cout << step << ": " << took << " s\n";
    };
    ::setenv("DISPLAY", ":97", 1);
    timed("stop", [] { Agent::service().unload(); });
    timed("list", [] { EXPECT_TRUE(Agent::service().list().answered); });
    ASSERT_TRUE(SystemdService().writeJob({{Paths::helperExecutable(), "s", "--tray"}}));
    timed("load", [] { EXPECT_TRUE(Agent::service().load()); });
    ::unsetenv("DISPLAY");
    timed("link", [] { EXPECT_TRUE(Agent::install("r")); });
    EXPECT_TRUE(Support::waitFor([] { return Agent::pid().has_value(); }));
    timed("remove", [] { EXPECT_EQ(Agent::Removal::removed, Agent::uninstall()); });
    EXPECT_EQ(5, front.relay.joined());
    // Without the pings a step waited out the 5 s limit, and its second try
    // met the fault again: 10 s for a stop, 20 s and a failure for a load.
    EXPECT_LT(slowest, 3.0);
    Agent::useService(std::make_unique<SystemdService>());
    ::setenv("XDG_RUNTIME_DIR", manager->runtimeDir().c_str(), 1);
}

/// Stops a process for the life of the guard.
struct Frozen {
    explicit Frozen(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
    ~Frozen() { ::kill(pid, SIGCONT); }
    pid_t pid;
};

TEST_F(Systemd, AFrozenManagerLeavesTheJobUnknownAndTheRemovalRefused) {
    using namespace std::chrono_literals;
    ManagerBus::Limits const Short{300ms, 300ms, 300ms};
    ASSERT_TRUE(Agent::install("r"));
    ASSERT_TRUE(Support::waitFor([] { return Agent::pid().has_value(); }));
    // One service with a connection from before, one that opens its own.
    auto known = std::make_unique<SystemdService>(Short);
    ASSERT_TRUE(known->list().pid.has_value());
    SystemdService fresh(Short);
    {
        Frozen const frozen(manager->pid());
        auto const begun = std::chrono::steady_clock::now();
        auto const before = known->list();
        EXPECT_FALSE(before.answered);
        EXPECT_FALSE(fresh.list().answered);
        EXPECT_FALSE(fresh.reachable());
        std::cout << "three looks at a frozen manager: " << secondsSince(begun) << " s\n";
        EXPECT_LT(secondsSince(begun), 5.0);

        Agent::useService(std::move(known));
        EXPECT_EQ(std::nullopt, Agent::pid());
        EXPECT_FALSE(Agent::listing().answered);
        EXPECT_EQ(Agent::Removal::refused, Agent::uninstall());
        EXPECT_TRUE(fs::exists(Paths::unit()));
        EXPECT_TRUE(fs::exists(Paths::config()));
    }
    // Thawed, the same service answers again.
    EXPECT_TRUE(Support::waitFor([] { return Agent::listing().answered; }));
    EXPECT_TRUE(Agent::pid().has_value());
    Agent::useService(std::make_unique<SystemdService>());
    EXPECT_EQ(Agent::Removal::removed, Agent::uninstall());
}

/// The real manager, with the step that lets go of the job failing as a
/// manager that stopped answering midway makes it fail.
class ForgetfulService : public SystemdService {
  public:
    explicit ForgetfulService(bool fileGoes) : fileGoes_(fileGoes) {}
    bool removeJob() override {
        if (fileGoes_) {
            // Disabled and deleted; the reload that follows goes unanswered.
            SystemdService::removeJob();
        }
        return false;
    }

  private:
    bool fileGoes_;
};

TEST_F(Systemd, ARemovalSaysWhatItDidAndWhatItCouldNot) {
    // Nothing there: nothing to do.
    fs::remove_all(Paths::agentDir());
    EXPECT_EQ(Agent::Removal::nothingInstalled, Agent::uninstall());
    fs::create_directories(Paths::agentDir());

    // The job stops but stays among what starts at login: everything stays.
    ASSERT_TRUE(Agent::install("r"));
    Agent::useService(std::make_unique<ForgetfulService>(false));
    EXPECT_EQ(Agent::Removal::stillEnabled, Agent::uninstall());
    EXPECT_EQ(std::nullopt, Agent::pid());
    EXPECT_TRUE(fs::exists(Paths::unit()));
    EXPECT_TRUE(fs::exists(Paths::config()));
    EXPECT_TRUE(fs::exists(Paths::agentDir()));

    // The manager did not confirm the job's file is gone: the rest goes too.
    Agent::useService(std::make_unique<ForgetfulService>(true));
    EXPECT_EQ(Agent::Removal::stillListed, Agent::uninstall());
    EXPECT_FALSE(fs::exists(Paths::unit()));
    EXPECT_FALSE(fs::exists(Paths::config()));
    EXPECT_FALSE(fs::exists(Paths::agentDir()));

    Agent::useService(std::make_unique<SystemdService>());
    EXPECT_EQ(Agent::Removal::nothingInstalled, Agent::uninstall());
}

TEST(SystemdUnit, AHandWrittenExecLineReadsBack) {
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/prog", "--flag"}),
              SystemdService::execArguments("/usr/bin/prog  --flag"));
    EXPECT_EQ(std::nullopt, SystemdService::execArguments("\"/bin/x\" \"unterminated"));
}

TEST(SystemdUnit, OnlyJobsAUnitCanCarryAreWritten) {
    auto const job = [](std::string program, std::string relay = "r") {
        return JobDefinition{{std::move(program), "/h/.orlavisto/orlavisto.py", "--tray", "--relay",
                              std::move(relay)}};
    };
    std::pair<JobDefinition, bool> const Cases[] = {
        {job("/opt/OrlaVisto.app/x"), true},
        {job("/home/a b/$HOME 100%/x"), true},
        {job("/home/\xC3\xA9/x"), true},
        {job("/opt/x", "relay with \"quotes\" and \\"), true},
        {job("relative/x"), false},
        {job("/home/\"quoted\"/x"), false},
        {job("/home/it's/x"), false},
        {job("/home/back\\slash/x"), false},
        {job("/home/new\nline/x"), false},
        {job("/home/\xFF/x"), false},
        {job("/opt/x", "carriage\rreturn"), false},
        {job("/opt/x", std::string("nul\0", 4)), false},
        {JobDefinition{}, false},
    };
    for (auto const& [definition, holdable] : Cases) {
        EXPECT_EQ(holdable, SystemdService::canHold(definition))
            << (definition.programArguments.empty() ? "" : definition.programArguments.front());
    }
}

TEST(SystemdUnit, TheManagersAnswerAsAListing) {
    struct Case {
        char const* activeState;
        uint32_t mainPid;
        bool loaded;
        std::optional<int32_t> pid;
    };
    Case const Cases[] = {
        {"active", 4242, true, 4242},
        {"inactive", 0, false, std::nullopt},
        {"failed", 0, false, std::nullopt},
        {"activating", 0, true, std::nullopt},
        {"deactivating", 77, true, 77},
        {"reloading", 78, true, 78},
        // A pid the manager still names for a job that is gone does not count.
        {"inactive", 99, false, std::nullopt},
        {"active", 4'000'000'000u, true, std::nullopt},
        {"", 0, false, std::nullopt},
    };
    for (auto const& [activeState, mainPid, loaded, pid] : Cases) {
        auto const listing = SystemdService::listing(activeState, mainPid);
        EXPECT_EQ(loaded, listing.loaded) << activeState << " " << mainPid;
        EXPECT_EQ(pid, listing.pid) << activeState << " " << mainPid;
    }
}

TEST(SystemdUnit, ManagerNamesAsSystemdSpellsThem) {
    std::pair<char const*, char const*> const Paths[] = {
        {"com.orlavisto.agent.service", "com_2eorlavisto_2eagent_2eservice"},
        {"-.slice", "_2d_2eslice"},
        {"1st@x.service", "_31st_40x_2eservice"},
        {"", "_"},
    };
    for (auto const& [unit, label] : Paths) {
        EXPECT_EQ(std::string("/org/freedesktop/systemd1/unit/") + label,
                  ManagerBus::unitPath(unit));
    }
    // A runtime folder cannot add keys or addresses of its own.
    EXPECT_EQ("unix:path=/run/user/1000/systemd/private",
              ManagerBus::privateAddress("/run/user/1000"));
    EXPECT_EQ("unix:path=/tmp/a%2Cguid%3Dx%3Bb%20c/systemd/private",
              ManagerBus::privateAddress("/tmp/a,guid=x;b c"));
}

// The log is the helper's to open (commands_test, job_output_test).
TEST_F(Systemd, AStuckJobIsKilledInTime) {
    Files::replace(Paths::home() + "/ignore-term", "");
    ASSERT_TRUE(Agent::install("r"));
    ASSERT_TRUE(Support::waitFor([] { return jobStarted().has_value(); }));
    auto const pid = jobStarted()->pid;

    // A job that ignores SIGTERM holds a stop (and a removal, a link) back
    // for as long as the manager lets it, and no longer.
    auto const begun = std::chrono::steady_clock::now();
    Agent::stop();
    auto const took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(std::nullopt, Agent::pid());
    EXPECT_NE(0, ::kill(pid, 0)) << "still running";
    EXPECT_GE(took, std::chrono::seconds(15));
    EXPECT_LT(took, std::chrono::seconds(30));
    auto const result =
        Shell::run("/usr/bin/systemctl", {"--user", "show", "-p", "Result", "com.orlavisto.agent"});
    EXPECT_EQ("Result=timeout\n", result.output);
    fs::remove(Paths::home() + "/ignore-term");
    Agent::uninstall();
}

TEST(SystemdUnit, TheManagerOpensNoLogForTheJob) {
    // The helper opens its log itself: the manager would wait on a FIFO.
    auto const text = SystemdService::unitText({{"/opt/x", "s", "--tray"}});
    EXPECT_EQ(std::string::npos, text.find("\nStandardOutput=")) << text;
    EXPECT_EQ(std::string::npos, text.find("\nStandardError=")) << text;
    EXPECT_NE(std::string::npos, text.find("\nUMask=0077\n")) << text;
}

TEST(SystemdUnit, OrderedAfterTheDesktopWithoutNeedingItAndQuietWithoutItsApp) {
    auto const text = SystemdService::unitText({{"/home/a b/100%/x", "s", "--tray"}});
    EXPECT_NE(std::string::npos, text.find("\nAfter=graphical-session.target\n"));
    for (auto const* need : {"Wants=", "Requires=", "BindsTo=", "PartOf="}) {
        EXPECT_EQ(std::string::npos, text.find(need)) << need;
    }
    EXPECT_NE(std::string::npos, text.find("\nConditionFileIsExecutable=/home/a b/100%%/x\n"));
}

} // namespace
