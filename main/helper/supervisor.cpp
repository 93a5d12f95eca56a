#include "helper/supervisor.h"

#include "core/arguments.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/graphical_session.h"
#include "core/paths.h"
#include "core/spawn.h"
#include "helper/agent_log.h"
#include "helper/user_session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Supervisor {

std::mutex lock;
std::atomic<pid_t> child{0};
bool childHasScreen = false;
bool restartForPermission = false;
Shell::Environment session;
Shell::Environment childSession;

static_assert(std::atomic<pid_t>::is_always_lock_free, "the SIGTERM handler reads child");

namespace {

constexpr unsigned ScriptChangedDelay = 1;
constexpr unsigned BackoffStep = 5;
constexpr unsigned BackoffLimit = 60;
constexpr double LongRun = 60;
constexpr unsigned WatchWhileMissing = 3;
constexpr unsigned WatchWhileGranted = 60;

void onTerminate(int) {
    const pid_t running = child.load();
    if (running > 0) {
        ::kill(-running, SIGTERM); // the agent and whatever it started
    }
    ::_exit(0);
}

bool cleanEnd(int waitStatus) {
    return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

bool sameTime(std::optional<timespec> const& a, std::optional<timespec> const& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

std::optional<timespec> modificationTime(std::string const& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info.st_mtim;
}

void sleepSeconds(unsigned seconds) {
    timespec remaining{static_cast<time_t>(seconds), 0};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

/// Where the agent's output goes: the pipe into the kept log, or our own
/// standard output.
int agentOutput = STDOUT_FILENO;

/// The session's variables of this process's own environment.
Shell::Environment ownSession() {
    Shell::Environment own;
    for (auto const* name : GraphicalSession::variables) {
        if (char const* value = std::getenv(name)) {
            own[name] = value;
        }
    }
    return own;
}

/// Our environment with the session's variables as given.
Shell::Environment environmentIn(Shell::Environment const& session) {
    auto entries = Shell::environment();
    for (auto const* name : GraphicalSession::variables) {
        entries.erase(name);
    }
    entries.insert(session.begin(), session.end());
    return entries;
}

/// The session to run in now: the service manager's, or the last one known
/// when it cannot be asked (a manager that is busy for a moment must not
/// look like a session that went away).
Shell::Environment currentSession(World const& world) {
    auto fresh = world.session();
    std::lock_guard guard(lock);
    if (fresh) {
        session = std::move(*fresh);
    }
    return session;
}

/// SIGTERM blocked or restored for the calling thread.
void holdTermination(bool hold) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

} // namespace

bool wanted() {
    char const* service = std::getenv("XPC_SERVICE_NAME");
    return service != nullptr && std::strcmp(service, Paths::label) == 0 &&
           std::getenv("OV_AGENT_CHILD") == nullptr;
}

int spawnAgent(Shell::Environment const& session) {
    auto environment = environmentIn(session);
    environment["OV_AGENT_CHILD"] = "1";
    environment["XPC_SERVICE_NAME"] = "0";
    std::vector<std::string> entries;
    for (auto const& [name, value] : environment) {
        entries.push_back(name + "=" + value);
    }
    Spawn::CStrings const envp(std::move(entries));

    // A SIGTERM between the spawn and the store of the pid would end us and
    // leave the new child running unsupervised; hold it until `child` is set.
    // The child starts with an empty mask all the same.
    holdTermination(true);
    // The child leads a process group of its own, so that whatever the agent
    // starts can be ended with it (a negative pid signals the whole group).
    auto const started = Spawn::start(Paths::helperExecutable(), Arguments::list(), envp.data(),
                                      {.outputFd = agentOutput, .newProcessGroup = true});
    pid_t const pid = started.pid;
    if (started.error != 0) {
        holdTermination(false);
        return W_EXITCODE(127, 0);
    }
    {
        std::lock_guard guard(lock);
        child = pid;
    }
    holdTermination(false);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Processes the agent started would outlive it and pile up over restarts.
    // The group keeps the dead leader's number while any member lives, so
    // this reaches only them.
    ::kill(-pid, SIGTERM);
    std::lock_guard guard(lock);
    child = 0;
    return status;
}

void report(Permissions::State state) {
    pid_t agent = 0;
    {
        std::lock_guard guard(lock);
        agent = child;
    }
    nlohmann::json const status = {{"screen", state.screen},
                                   {"input", state.input},
                                   {"supervisor", ::getpid()},
                                   {"agent", agent},
                                   {"time", Clock::wall()}};
    Files::replace(Paths::status(), status.dump(), 0600);
}

unsigned backoff(int& counter, double elapsed) {
    if (elapsed < LongRun) {
        ++counter;
        return std::min(BackoffStep * static_cast<unsigned>(counter), BackoffLimit);
    }
    counter = 0;
    return BackoffStep;
}

void supervise(World const& world) {
    int counter = 0;
    for (;;) {
        auto const before = world.scriptTime();
        double const started = world.now();
        auto const sessionNow = currentSession(world);
        auto const probed = world.probe(sessionNow);
        world.report(probed);
        {
            std::lock_guard guard(lock);
            childHasScreen = probed.screen;
            childSession = sessionNow;
            restartForPermission = false;
        }
        int const status = world.spawnAgent(sessionNow);
        bool forPermission = false;
        {
            std::lock_guard guard(lock);
            forPermission = restartForPermission;
        }
        if (forPermission) {
            continue;
        }
        if (cleanEnd(status)) {
            if (sameTime(before, world.scriptTime())) {
                return;
            }
            // A new script was put in place while the old one ran.
            world.sleep(ScriptChangedDelay);
            counter = 0;
            continue;
        }
        world.sleep(backoff(counter, world.now() - started));
    }
}

unsigned watch(World const& world) {
    auto const sessionNow = currentSession(world);
    auto const probed = world.probe(sessionNow);
    world.report(probed);
    {
        std::lock_guard guard(lock);
        // The agent learns of a new Screen Recording grant, and of the
        // display it should show, only when it starts. On Linux the job
        // starts with the login, before the desktop has said which display
        // is its own.
        bool const newScreen = probed.screen && !childHasScreen;
        bool const newSession = sessionNow != childSession;
        if ((newScreen || newSession) && child > 0 && !restartForPermission) {
            restartForPermission = true;
            ::kill(-child, SIGTERM);
        }
    }
    return probed.screen && probed.input ? WatchWhileGranted : WatchWhileMissing;
}

World realWorld(std::string const& scriptPath) {
    return World{
        .now = Clock::monotonic,
        .sleep = sleepSeconds,
        .scriptTime = [scriptPath] { return modificationTime(scriptPath); },
        .session = UserSession::variables,
        .probe =
            [](Shell::Environment const& session) {
                return Permissions::probe(environmentIn(session));
            },
        .report = report,
        .spawnAgent = spawnAgent,
    };
}

void run() {
    // A supervisor killed while replacing the status file left its temporary.
    Files::removeLeftovers(Paths::status());
    auto const& arguments = Arguments::list();
    const World world = realWorld(arguments.size() >= 2 ? arguments[1] : std::string());
    session = ownSession();

    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);

    // Only the main thread takes SIGTERM, so that blocking it around a spawn
    // really holds it off.
    holdTermination(true);
    if (int const pipe = AgentLog::takeOver(Paths::log()); pipe >= 0) {
        agentOutput = pipe;
    }
    std::thread([world] {
        for (;;) {
            world.sleep(watch(world));
        }
    }).detach();
    holdTermination(false);

    supervise(world);
    // _exit: the watcher thread still runs, and static destructors under it
    // would pull the paths away.
    ::_exit(0);
}

} // namespace Supervisor
