#include "helper/supervisor.h"

#include "core/arguments.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/graphical_session.h"
#include "core/paths.h"
#include "core/spawn.h"
#include "helper/agent_log.h"
#include "helper/screen_access.h"
#include "helper/user_session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Supervisor {

static_assert(std::atomic<pid_t>::is_always_lock_free, "the SIGTERM handler reads child");

namespace {

constexpr unsigned ScriptChangedDelay = 1;
constexpr unsigned BackoffStep = 5;
constexpr unsigned BackoffLimit = 60;
constexpr double LongRun = 60;
/// The watcher's round: asking the service manager for the session costs a
/// few milliseconds, so it is asked this often even when all is granted.
constexpr unsigned WatchEvery = 3;
/// The probe starts a process and opens the display: once both permissions
/// are granted, it only confirms them now and then.
constexpr double ProbeWhileGranted = 60;

/// The running child as the SIGTERM handler sees it; set before the handler.
std::atomic<pid_t> const* terminating = nullptr;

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
Shell::Environment currentSession(World const& world, Shared& shared) {
    auto fresh = world.session();
    std::lock_guard guard(shared.lock);
    if (fresh) {
        shared.session = std::move(*fresh);
    }
    return shared.session;
}

/// SIGTERM blocked or restored for the calling thread.
void holdTermination(bool hold) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

/// Wakes the permission watcher before its round is due: for a question the
/// user asked for (SIGUSR1), and whenever the desktop's grant changed. A
/// pipe, since a signal handler may write to it.
int wakeWatcher[2] = {-1, -1};
std::atomic<bool> askWanted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGUSR1 handler sets askWanted");

void wake() {
    char const one = 1;
    // A full pipe already wakes the watcher.
    [[maybe_unused]] auto const written = ::write(wakeWatcher[1], &one, 1);
}

void onAsk(int) {
    int const saved = errno;
    askWanted = true;
    wake();
    errno = saved;
}

/// Sleeps up to `seconds`; answers whether something woke it earlier.
bool sleepUnlessWoken(unsigned seconds) {
    pollfd ready{wakeWatcher[0], POLLIN, 0};
    int const count = ::poll(&ready, 1, static_cast<int>(seconds) * 1000);
    if (count <= 0) {
        return false;
    }
    char drained[64];
    while (::read(wakeWatcher[0], drained, sizeof drained) > 0) {
    }
    return true;
}

bool waylandSession(Shell::Environment const& session) {
    auto const value = [&](char const* name) {
        auto const found = session.find(name);
        return found != session.end() ? found->second.c_str() : nullptr;
    };
    return GraphicalSession::wayland(value("XDG_SESSION_TYPE"), value("WAYLAND_DISPLAY"));
}

std::string desktopBus() {
    char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return ScreenAccess::busAddress(address != nullptr ? address : "");
}

/// On Wayland the grant is the desktop module's, never the X11 probe's: the
/// compositor's X server (Xwayland) would answer for its own windows only.
/// The module is loaded here only for a grant the user gave before, so that
/// it comes back at start or when the session becomes Wayland.
Permissions::State sessionState(Shell::Environment const& session) {
    if (!waylandSession(session)) {
        return Permissions::probe(environmentIn(session));
    }
    if (!ScreenAccess::loaded() && ScreenAccess::granted()) {
        ScreenAccess::start(desktopBus(), wake);
    }
    auto const grant = ScreenAccess::grant();
    return {grant.screen, grant.input,
            Permissions::PortalReport{grant.answer, grant.asks, grant.controlOffered,
                                      grant.controlRemembered, grant.controlElsewhere}};
}

/// The user asked for the desktop's question (the window's button or
/// --allow): only a Wayland session has one to ask.
void answerAsk(Shared& shared) {
    if (!askWanted.exchange(false)) {
        return;
    }
    Shell::Environment session;
    {
        std::lock_guard guard(shared.lock);
        session = shared.session;
    }
    if (waylandSession(session)) {
        ScreenAccess::start(desktopBus(), wake);
        ScreenAccess::ask();
    }
}

void onTerminate(int) {
    const pid_t running = terminating->load();
    if (running > 0) {
        ::kill(-running, SIGTERM); // the agent and whatever it started
    }
    ::_exit(0);
}

} // namespace

bool wanted() {
    char const* service = std::getenv("XPC_SERVICE_NAME");
    return service != nullptr && std::strcmp(service, Paths::label) == 0 &&
           std::getenv("OV_AGENT_CHILD") == nullptr;
}

int spawnAgent(Shared& shared, Shell::Environment const& session) {
    auto environment = environmentIn(session);
    environment["OV_AGENT_CHILD"] = "1";
    environment["XPC_SERVICE_NAME"] = "0";
    // The agent's way to the portal's frames and input, only where the
    // module runs; the child finds it as its descriptor 3.
    environment.erase("OV_DESKTOP_CHANNEL");
    // A module loaded in an earlier Wayland login stays loaded; an agent in
    // an X11 session reads the display itself.
    auto const [channel, channelId] = waylandSession(session) && ScreenAccess::loaded()
                                          ? ScreenAccess::agentChannel()
                                          : DesktopModule::Channel{};
    if (channel >= 0) {
        environment["OV_DESKTOP_CHANNEL"] = "3";
    }
    Spawn::CStrings const envp(Spawn::entries(environment));
    // A pipe of the child's own: its relay words, and only its, count.
    int const output = AgentLog::childOutput();

    // A SIGTERM between the spawn and the store of the pid would end us and
    // leave the new child running unsupervised; hold it until `child` is set.
    // The child starts with an empty mask all the same.
    holdTermination(true);
    // The child leads a process group of its own, so that whatever the agent
    // starts can be ended with it (a negative pid signals the whole group).
    auto const started = Spawn::start(Paths::helperExecutable(), Arguments::list(), envp.data(),
                                      {.outputFd = output >= 0 ? output : STDOUT_FILENO,
                                       .newProcessGroup = true,
                                       .channelFd = channel});
    if (channel >= 0) {
        ::close(channel);
    }
    if (output >= 0) {
        ::close(output);
    }
    pid_t const pid = started.pid;
    if (started.error != 0) {
        AgentLog::childEnded();
        ScreenAccess::agentEnded(channelId);
        holdTermination(false);
        return W_EXITCODE(127, 0);
    }
    {
        std::lock_guard guard(shared.lock);
        shared.child = pid;
    }
    holdTermination(false);
    // Readers learn of the child now, not at the watcher's next round.
    republish(shared);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A descendant that left the group would otherwise keep the channel and
    // the frame it holds.
    ScreenAccess::agentEnded(channelId);
    // Processes the agent started would outlive it and pile up over restarts.
    // The group keeps the dead leader's number while any member lives, so
    // this reaches only them.
    ::kill(-pid, SIGTERM);
    {
        std::lock_guard guard(shared.lock);
        shared.child = 0;
    }
    // However the child ended, its relay connection ended with it; the
    // back-off that may follow is long, and readers must not wait for it.
    AgentLog::childEnded();
    republish(shared);
    return status;
}

namespace {

void writeStatus(Shared& shared, Permissions::State const& state) {
    pid_t agent = 0;
    {
        std::lock_guard guard(shared.lock);
        agent = shared.child;
    }
    // Null when the child's output does not pass through us: unknown.
    nlohmann::json relay = false;
    if (agent > 0) {
        auto const up = AgentLog::relayUp();
        relay = up ? nlohmann::json(*up) : nlohmann::json(nullptr);
    }
    nlohmann::json status = {{"screen", state.screen},   {"input", state.input},
                             {"supervisor", ::getpid()}, {"agent", agent},
                             {"relay", relay},           {"time", Clock::wall()}};
    if (state.portal) {
        status["portal"] = {{"answer", DesktopModule::nameOf(state.portal->answer)},
                            {"asks", state.portal->asks},
                            {"control", state.portal->controlOffered},
                            {"remembered", state.portal->controlRemembered},
                            {"elsewhere", state.portal->controlElsewhere}};
    }
    Files::replace(Paths::status(), status.dump(), 0600);
}

} // namespace

void report(Shared& shared, Permissions::State state) {
    std::lock_guard writing(shared.reporting);
    {
        std::lock_guard guard(shared.lock);
        shared.reported = state;
    }
    writeStatus(shared, state);
}

void republish(Shared& shared) {
    std::lock_guard writing(shared.reporting);
    std::optional<Permissions::State> state;
    {
        std::lock_guard guard(shared.lock);
        state = shared.reported;
    }
    // Nothing probed yet: the first report comes before the first child.
    if (state) {
        writeStatus(shared, *state);
    }
}

unsigned backoff(int& counter, double elapsed) {
    if (elapsed < LongRun) {
        ++counter;
        return std::min(BackoffStep * static_cast<unsigned>(counter), BackoffLimit);
    }
    counter = 0;
    return BackoffStep;
}

void supervise(World const& world, Shared& shared) {
    int counter = 0;
    for (;;) {
        auto const before = world.scriptTime();
        double const started = world.now();
        auto const sessionNow = currentSession(world, shared);
        auto const probed = world.probe(sessionNow);
        world.report(probed);
        {
            std::lock_guard guard(shared.lock);
            shared.childHasScreen = probed.screen;
            shared.childSession = sessionNow;
            shared.restartForPermission = false;
        }
        int const status = world.spawnAgent(sessionNow);
        bool forPermission = false;
        {
            std::lock_guard guard(shared.lock);
            forPermission = shared.restartForPermission;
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

unsigned watch(World const& world, Shared& shared, Watch& last) {
    auto const sessionNow = currentSession(world, shared);
    double const now = world.now();
    bool newScreen = false;
    // A desktop that changed is probed at once, whatever the permissions
    // were: a new login's display may be granted nothing.
    if (now >= last.nextProbe || last.probedIn != sessionNow) {
        auto const probed = world.probe(sessionNow);
        world.report(probed);
        last.probedIn = sessionNow;
        // The desktop module wakes the watcher whenever its grant changes,
        // so a portal's report, like a full grant, only needs confirming.
        bool const settled = (probed.screen && probed.input) || probed.portal.has_value();
        last.nextProbe = now + (settled ? ProbeWhileGranted : WatchEvery);
        std::lock_guard guard(shared.lock);
        newScreen = probed.screen && !shared.childHasScreen;
    }
    std::lock_guard guard(shared.lock);
    // The agent learns of a new Screen Recording grant, and of the display it
    // should show, only when it starts. On Linux the job starts with the
    // login, before the desktop has said which display is its own, and a
    // later login may bring another display while the old one still answers.
    bool const newSession = sessionNow != shared.childSession;
    if ((newScreen || newSession) && shared.child > 0 && !shared.restartForPermission) {
        shared.restartForPermission = true;
        ::kill(-shared.child, SIGTERM);
    }
    return WatchEvery;
}

World realWorld(Shared& shared, std::string const& scriptPath) {
    return World{
        .now = Clock::monotonic,
        .sleep = sleepSeconds,
        .scriptTime = [scriptPath] { return modificationTime(scriptPath); },
        .session = UserSession::variables,
        .probe = sessionState,
        .report = [&shared](Permissions::State state) { report(shared, state); },
        .spawnAgent =
            [&shared](Shell::Environment const& session) { return spawnAgent(shared, session); },
    };
}

void run() {
    // A supervisor killed while replacing the status file left its temporary.
    Files::removeLeftovers(Paths::status());
    // Likewise the stored grant's, which holds the desktop's restore tokens.
    Files::removeLeftovers(Paths::portalGrant());
    auto const& arguments = Arguments::list();
    // Lives as long as the process: run() never returns.
    static Shared shared;
    shared.session = ownSession();
    const World world = realWorld(shared, arguments.size() >= 2 ? arguments[1] : std::string());
    terminating = &shared.child;

    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    // Before any status file: a "portal" key in it tells the window and
    // --allow that SIGUSR1 is understood here.
    if (::pipe(wakeWatcher) == 0) {
        for (int const end : wakeWatcher) {
            ::fcntl(end, F_SETFD, FD_CLOEXEC);
            ::fcntl(end, F_SETFL, O_NONBLOCK);
        }
    }
    struct sigaction ask {};
    ask.sa_handler = onAsk;
    ask.sa_flags = SA_RESTART;
    sigemptyset(&ask.sa_mask);
    ::sigaction(SIGUSR1, &ask, nullptr);

    // Only the main thread takes SIGTERM, so that blocking it around a spawn
    // really holds it off.
    holdTermination(true);
    // The agent's words arrive on the log's own thread; readers learn of a
    // relay that came up or went down at once, not at the next probe. The
    // watcher writes that report: the log's thread must go on draining the
    // agent's output even while a slow home folder holds a write.
    AgentLog::takeOver(Paths::log(), wake);
    std::thread([world] {
        Watch last;
        for (;;) {
            if (sleepUnlessWoken(watch(world, shared, last))) {
                answerAsk(shared);
                // Report what woke us in this very round.
                last.nextProbe = 0;
            }
        }
    }).detach();
    holdTermination(false);

    supervise(world, shared);
    // _exit: the watcher thread still runs, and static destructors under it
    // would pull the paths away.
    ::_exit(0);
}

} // namespace Supervisor
