// The portal session's thread and what it holds: the sessions, the screen's
// stream, the input target. It runs one flow at a time (a restore, an ask),
// following GrantPolicy's plan; the calls themselves are PortalRequests'.

#include "desktop/portal_session.h"

#include "desktop/compositor_keymap.h"
#include "desktop/grant_policy.h"
#include "desktop/grant_store.h"
#include "desktop/input_queue.h"
#include "desktop/key_plan.h"
#include "desktop/pointer_map.h"
#include "desktop/portal_dbus.h"
#include "desktop/portal_requests.h"
#include "desktop/session_bus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace PortalDbus;

namespace {

/// evdev codes: BTN_LEFT, BTN_MIDDLE, BTN_RIGHT; other buttons have no
/// meaning on the desktop and must not turn into a click.
constexpr std::optional<int32_t> buttonCode(int number) {
    switch (number) {
    case 1:
        return 272;
    case 2:
        return 274;
    case 3:
        return 273;
    default:
        return std::nullopt;
    }
}

using GrantPolicy::Kind;
using GrantPolicy::Outcome;
using Started = PortalRequests::Started;

} // namespace

struct PortalSession::State {
    Options options;
    GMainContext* context = g_main_context_new();
    std::thread thread;

    /// Set on the thread once connected, under `lock`: other threads' input
    /// reads it.
    GDBusConnection* bus = nullptr;
    guint watch = 0;
    bool ownerSeen = false;
    bool portalLost = false;
    /// A stored grant that is not restored yet: the portal (or the desktop
    /// behind it) may come up after us at login, or come back after it went
    /// away. Retried when it appears, and after a growing pause meanwhile.
    bool restorePending = true;
    static constexpr guint FirstRetryMs = 2000;
    static constexpr guint LastRetryMs = 60000;
    guint retryMs = FirstRetryMs;
    /// Restores in a row that broke off: a backend that crashes on each, or
    /// shows its question each time, is left alone until the user asks.
    static constexpr int MostBrokenRestores = 3;
    int brokenRestores = 0;
    /// A healthy bus answers in milliseconds.
    static constexpr guint ConnectDeadlineMs = 5000;
    guint connectRetryMs = FirstRetryMs;
    GSource* retry = nullptr;

    std::atomic<bool> stopping{false};
    std::atomic<bool> askWanted{false};
    std::atomic<bool> restoreWanted{false};
    std::atomic<bool> questionOpen{false};
    PortalRequests requests{context, stopping, portalLost};

    /// The stream the glasses show, and the one control came with: on
    /// RemoteDesktop 1 the user may pick another monitor for each.
    PointerMap::Stream shown;
    PointerMap::Stream controlled;
    /// The compositor's keymap, and what ends each keysym an agent holds
    /// down; input comes from the channels' thread and releases from this
    /// session's own.
    std::mutex keys;
    CompositorKeymap keymap;
    std::map<uint32_t, std::vector<KeyPlan::Step>> keysHeld;

    uint32_t screenCastVersion = 0;
    uint32_t remoteDesktopVersion = 0; ///< 0: no RemoteDesktop

    /// The session whose stream is consumed, and the one that owns the
    /// devices; the same one from RemoteDesktop 2 on.
    std::string screenSession;
    std::string controlSession;
    std::unique_ptr<ScreenStream> stream;
    /// Which stream is the current one, for an end heard from PipeWire's
    /// thread after that stream was already replaced.
    std::atomic<uint64_t> streamGeneration{0};
    /// Set while we drop the stream ourselves: its end, reported from
    /// within, is not the desktop's doing.
    bool droppingStream = false;
    std::unique_ptr<AgentChannels> channels;
    /// The Closed subscriptions, by session.
    std::vector<std::pair<std::string, guint>> closedWatches;

    /// Guards what other threads read: the grant and the input target.
    mutable std::mutex lock;
    DesktopModule::Grant grant;
    std::string inputSession;
    /// The control session's stream, whose coordinates the pointer's
    /// absolute motion takes.
    PointerMap::Stream inputStream;
    PointerMap::Units units = PointerMap::Units::stream;
    InputQueue pendingInput;
    /// The channels were told there is no room: they wait to hear there is.
    bool inputFull = false;

    /// Under the lock.
    void roomAgain() {
        if (inputFull && !pendingInput.full()) {
            inputFull = false;
            channels->inputRoom();
        }
    }

    /// On the session's thread, so that the reply comes back to it.
    static gboolean sendInput(gpointer data) {
        auto* state = static_cast<State*>(data);
        std::lock_guard guard(state->lock);
        if (state->bus == nullptr) {
            state->pendingInput.clear();
            state->roomAgain();
            return G_SOURCE_REMOVE;
        }
        auto const call = state->pendingInput.next();
        state->roomAgain();
        if (!call) {
            return G_SOURCE_REMOVE;
        }
        auto const [method, parameters] = *call;
        g_dbus_connection_call(state->bus, PortalName, DesktopPath, RemoteDesktopInterface, method,
                               parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, CallTimeoutMs, nullptr,
                               inputSent, state);
        g_variant_unref(parameters);
        return G_SOURCE_REMOVE;
    }

    static void inputSent(GObject* bus, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        sendInput(data);
    }

    ~State() { g_main_context_unref(context); }

    // --- helpers run on the session's thread ---

    void setGrant(auto&& change) {
        DesktopModule::Grant now;
        {
            std::lock_guard guard(lock);
            change(grant);
            now = grant;
        }
        if (channels) {
            channels->setGrant(now.screen, now.input);
        }
        if (options.changed) {
            options.changed();
        }
    }

    /// Other threads' calls go out on `bus` only while the lock is held, so
    /// the connection cannot be closed under them.
    void setInput(std::string const& session, PointerMap::Stream const& stream) {
        std::lock_guard guard(lock);
        inputSession = session;
        inputStream = stream;
    }

    /// Subscribes to the session's end, which the desktop may decide (the
    /// user stops sharing from the shell's menu).
    void watchClosed(std::string const& session) {
        closedWatches.emplace_back(session,
                                   g_dbus_connection_signal_subscribe(
                                       bus, PortalName, SessionInterface, "Closed", session.c_str(),
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onClosed, this, nullptr));
    }

    /// Each subscription is a match rule on the bus and an entry here: the
    /// ones of sessions no longer held go, or every new session adds one.
    void unwatchClosed(bool all) {
        std::erase_if(closedWatches, [&](auto const& watched) {
            bool const held =
                !all && (watched.first == screenSession || watched.first == controlSession);
            if (!held) {
                g_dbus_connection_signal_unsubscribe(bus, watched.second);
            }
            return !held;
        });
    }

    static void onClosed(GDBusConnection*, char const*, char const* path, char const*, char const*,
                         GVariant*, gpointer data) {
        auto* state = static_cast<State*>(data);
        std::fprintf(stderr, "OrlaVisto: the desktop ended the screen sharing.\n");
        bool const screen = path == state->screenSession;
        bool const control = path == state->controlSession;
        if (screen) {
            state->screenSession.clear();
            state->dropStream();
        }
        if (control) {
            state->controlSession.clear();
            state->setInput({}, {});
        }
        if (screen || control) {
            state->setGrant([&](DesktopModule::Grant& grant) {
                grant.screen = grant.screen && !screen;
                grant.input = grant.input && !control;
                if (!grant.screen) {
                    grant.answer = DesktopModule::Answer::none;
                }
            });
        }
    }

    static void onStreamEnded(void* data) {
        // From PipeWire's thread: the stream is dropped on ours, unless a new
        // one took its place meanwhile.
        struct Ended {
            State* state;
            uint64_t generation;
        };
        auto* state = static_cast<State*>(data);
        g_main_context_invoke_full(
            state->context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto const* ended = static_cast<Ended const*>(data);
                if (ended->state->streamGeneration == ended->generation &&
                    !ended->state->droppingStream) {
                    ended->state->screenEnded();
                }
                return G_SOURCE_REMOVE;
            },
            new Ended{state, state->streamGeneration.load()},
            [](gpointer data) { delete static_cast<Ended*>(data); });
    }

    /// The end the stream reports while we destroy it is not the desktop's.
    void dropStream() {
        droppingStream = true;
        stream.reset();
        droppingStream = false;
        ++streamGeneration;
    }

    /// The stream ended without the portal closing the session (PipeWire
    /// restarted, the node went away): the screen session is over all the
    /// same, and comes back without a question once it can.
    void screenEnded() {
        std::fprintf(stderr, "OrlaVisto: the screen's stream ended.\n");
        dropStream();
        bool const control = !controlSession.empty() && controlSession == screenSession;
        requests.closeSession(screenSession);
        if (control) {
            controlSession.clear();
            setInput({}, {});
        }
        setGrant([&](DesktopModule::Grant& grant) {
            grant.screen = false;
            grant.input = grant.input && !control;
            grant.answer = DesktopModule::Answer::none;
        });
        restorePending = true;
        retryLater();
    }

    static gboolean onRetry(gpointer data) {
        auto* state = static_cast<State*>(data);
        g_source_unref(std::exchange(state->retry, nullptr));
        state->restoreWanted = true;
        return G_SOURCE_REMOVE;
    }

    /// A restore again after a pause that grows with each failure; the
    /// call activates a portal that is started on demand.
    void retryLater() {
        if (retry != nullptr || stopping) {
            return;
        }
        retry = g_timeout_source_new(retryMs);
        g_source_set_callback(retry, onRetry, this, nullptr);
        g_source_attach(retry, context);
        retryMs = std::min(retryMs * 2, LastRetryMs);
    }

    void restored() {
        restorePending = false;
        retryMs = FirstRetryMs;
        if (retry != nullptr) {
            g_source_destroy(retry);
            g_source_unref(std::exchange(retry, nullptr));
        }
    }

    /// Whether the screen's stream is open.
    bool consume(std::string const& session, uint32_t node) {
        dropStream();
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus, PortalName, DesktopPath, ScreenCastInterface, "OpenPipeWireRemote",
            g_variant_new("(oa{sv})", session.c_str(), nullptr), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, CallTimeoutMs, nullptr, &fds, nullptr, &error);
        if (reply == nullptr) {
            std::fprintf(stderr, "OrlaVisto: the screen's stream could not be opened: %s\n",
                         error->message);
            g_error_free(error);
            return false;
        }
        int32_t index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        int const fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
        if (fds != nullptr) {
            g_object_unref(fds);
        }
        if (fd >= 0) {
            stream = ScreenStream::open(fd, node, *channels, onStreamEnded, this);
        }
        return stream != nullptr;
    }

    /// What the portal offers; false (with the answer set) when it cannot
    /// share the screen at all.
    bool learnPortal() {
        auto const property = [&](char const* interface, char const* name,
                                  std::string* errorName) -> std::optional<uint32_t> {
            auto reply = requests.call("org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", interface, name),
                                       G_VARIANT_TYPE("(v)"), errorName);
            if (!reply) {
                return std::nullopt;
            }
            Variant boxed(g_variant_get_child_value(reply.get(), 0));
            Variant value(g_variant_get_variant(boxed.get()));
            if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
                return std::nullopt;
            }
            return g_variant_get_uint32(value.get());
        };
        std::string errorName;
        auto const version = property(ScreenCastInterface, "version", &errorName);
        auto const sources = property(ScreenCastInterface, "AvailableSourceTypes", nullptr);
        if (!version || !sources || (*sources & Monitor) == 0) {
            bool const absent = errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                                errorName == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
                                errorName == "org.freedesktop.DBus.Error.NoReply" ||
                                errorName == "org.freedesktop.DBus.Error.Spawn.ChildExited";
            setGrant([&](DesktopModule::Grant& grant) {
                grant.answer = absent ? DesktopModule::Answer::unavailable
                                      : DesktopModule::Answer::unsupported;
                grant.controlOffered = false;
            });
            return false;
        }
        screenCastVersion = *version;
        // Version 1 knows no cursor modes: the pointer is the portal's choice.
        requests.offerCursorModes(
            *version >= 2
                ? property(ScreenCastInterface, "AvailableCursorModes", nullptr).value_or(0)
                : 0);
        auto const remote = property(RemoteDesktopInterface, "version", nullptr);
        auto const devices = property(RemoteDesktopInterface, "AvailableDeviceTypes", nullptr);
        remoteDesktopVersion =
            remote && devices && (*devices & (Keyboard | Pointer)) == (Keyboard | Pointer) ? *remote
                                                                                           : 0;
        auto const units = mutterRuns() ? PointerMap::Units::frame : PointerMap::Units::stream;
        {
            std::lock_guard guard(lock);
            this->units = units;
        }
        setGrant([&](DesktopModule::Grant& grant) {
            grant.controlOffered = remoteDesktopVersion > 0;
            grant.controlRemembered = remoteDesktopVersion >= 2;
        });
        return true;
    }

    /// GNOME's compositor counts absolute motion its own way (see
    /// PointerMap::Units); its display service on the bus names it.
    bool mutterRuns() const {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.gnome.Mutter.DisplayConfig"),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, CallTimeoutMs, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned != FALSE;
    }

    GrantStore::Grant stored() const {
        return GrantStore::read(options.grantFile).value_or(GrantStore::Grant{});
    }

    GrantPolicy::Portal portal() const { return {screenCastVersion, remoteDesktopVersion}; }

    void remember(GrantStore::Grant const& store, GrantPolicy::Ended const& ended) {
        if (auto const next = GrantPolicy::store(portal(), store, ended)) {
            GrantStore::write(options.grantFile, *next);
        }
    }

    /// One session of `kind`. A stored token is tried first; a token the
    /// portal refuses is dropped and, since the user granted before, asked
    /// anew.
    Outcome open(Kind kind) {
        bool const remote = kind != Kind::screen;
        bool const persist = GrantPolicy::persists(kind, portal());
        auto store = stored();
        auto token = GrantPolicy::tokenFor(kind, portal(), store);

        auto started = requests.startSession(remote, token, persist);
        if (started.outcome == Outcome::rejectedToken) {
            std::fprintf(stderr, "OrlaVisto: the desktop no longer knows the stored grant.\n");
            remember(store, {kind, Outcome::rejectedToken, true, std::nullopt, false});
            store = stored();
            token.reset();
            started = requests.startSession(remote, std::nullopt, persist);
        }
        remember(store, {kind, started.outcome, token.has_value(), started.token, started.devices});
        if (started.outcome != Outcome::granted) {
            return started.outcome;
        }
        watchClosed(started.session);
        bool showing = false;
        if (kind != Kind::control) {
            requests.closeSession(screenSession);
            screenSession = started.session;
            shown = started.streams.front();
            showing = consume(screenSession, started.node);
        }
        if (remote) {
            if (kind == Kind::control) {
                requests.closeSession(controlSession);
            }
            controlSession = started.session;
            controlled = started.streams.front();
            setInput(started.devices ? started.session : std::string(), controlled);
        }
        bool const elsewhere = controlElsewhere();
        setGrant([&](DesktopModule::Grant& grant) {
            if (kind != Kind::control) {
                grant.screen = showing;
            }
            grant.input = grant.input || (remote && started.devices);
            if ((remote && !started.devices) || elsewhere) {
                grant.input = false;
            }
            grant.controlElsewhere = elsewhere;
        });
        unwatchClosed(false);
        return Outcome::granted;
    }

    /// Control on a monitor the glasses do not show would move a pointer
    /// nobody sees: it is let go, and the user is told and asked again.
    /// Where the two cannot be told apart (one size, no position), they
    /// are taken for one: most such desktops have a single monitor.
    bool controlElsewhere() {
        if (screenSession.empty() || controlSession.empty() || screenSession == controlSession ||
            PointerMap::compare(shown, controlled) != PointerMap::Monitor::other) {
            return false;
        }
        std::fprintf(stderr, "OrlaVisto: remote control was allowed on another monitor than "
                             "the shared one; it is not used.\n");
        requests.closeSession(controlSession);
        setInput({}, {});
        return true;
    }

    /// The sessions the policy names for `occasion`; the first that is not
    /// granted ends it. Steps that put a question of their own show it
    /// and count it.
    Outcome openPlanned(GrantPolicy::Occasion occasion) {
        auto const now = grantNow();
        auto const steps =
            GrantPolicy::plan(occasion, portal(), stored(), GrantStore::marked(options.loginMark),
                              {now.screen, now.input});
        Outcome outcome = Outcome::granted;
        for (auto const& step : steps) {
            if (step.marksLogin) {
                GrantStore::mark(options.loginMark);
            }
            if (step.question) {
                questionOpen = true;
                setGrant([](DesktopModule::Grant& grant) {
                    grant.answer = DesktopModule::Answer::asking;
                });
            }
            outcome = open(step.kind);
            if (step.question) {
                questionOpen = false;
                finish(outcome, true);
            }
            if (outcome != Outcome::granted) {
                break;
            }
        }
        return outcome;
    }

    DesktopModule::Grant grantNow() const {
        std::lock_guard guard(lock);
        return grant;
    }

    void finish(Outcome outcome, bool question) {
        setGrant([&](DesktopModule::Grant& grant) {
            grant.answer = GrantPolicy::answerFor(outcome);
            if (question) {
                ++grant.asks;
            }
        });
    }

    void runAsk() {
        questionOpen = true;
        setGrant([](DesktopModule::Grant& grant) { grant.answer = DesktopModule::Answer::asking; });
        // The portal is asked anew each time: it may have been started on
        // demand, or replaced, since the last question.
        portalLost = false;
        if (!learnPortal()) {
            // learnPortal() set why; the question is over all the same.
            questionOpen = false;
            setGrant([](DesktopModule::Grant& grant) { ++grant.asks; });
            return;
        }
        auto const outcome = openPlanned(GrantPolicy::Occasion::ask);
        questionOpen = false;
        if (outcome == Outcome::granted) {
            restored();
        }
        finish(outcome, true);
    }

    /// A stored grant comes back without a question where the portal can
    /// restore it. Where control cannot be remembered, it is asked for once
    /// in each login, and only when the user had granted it before.
    void runRestore() {
        // Asked anew: the call starts a portal that is started on demand.
        portalLost = false;
        if (!learnPortal()) {
            // Not up yet, or without its desktop yet: again later.
            if (stored().granted) {
                retryLater();
            } else {
                restored();
            }
            return;
        }
        auto const store = stored();
        if (!store.granted) {
            restored();
            return;
        }
        std::fprintf(stderr, "OrlaVisto: restoring the screen sharing the user allowed.\n");
        auto const before = grantNow().asks;
        auto const outcome = openPlanned(GrantPolicy::Occasion::restore);
        // Granted without a stream: PipeWire is not there yet. A question
        // that broke off, or a desktop that is not there yet: again later.
        brokenRestores = outcome == Outcome::interrupted ? brokenRestores + 1 : 0;
        bool const again =
            !grantNow().screen &&
            (outcome == Outcome::gone || outcome == Outcome::failed ||
             outcome == Outcome::granted ||
             (outcome == Outcome::interrupted && brokenRestores < MostBrokenRestores));
        if (again) {
            retryLater();
        } else {
            restored();
        }
        // A question of the restore's own was counted when it finished.
        if (grantNow().asks == before) {
            finish(outcome, false);
        }
    }

    static void onAppeared(GDBusConnection*, char const*, char const*, gpointer data) {
        auto* state = static_cast<State*>(data);
        state->ownerSeen = true;
        if (state->portalLost) {
            std::fprintf(stderr, "OrlaVisto: the desktop portal is back.\n");
            state->portalLost = false;
        }
        if (state->restorePending) {
            state->restoreWanted = true;
        }
    }

    static void onVanished(GDBusConnection*, char const*, gpointer data) {
        auto* state = static_cast<State*>(data);
        // A portal that is started on demand has no owner until first used.
        if (!state->ownerSeen || state->portalLost) {
            return;
        }
        std::fprintf(stderr, "OrlaVisto: the desktop portal went away.\n");
        state->portalLost = true;
        state->dropStream();
        state->screenSession.clear();
        state->controlSession.clear();
        state->setInput({}, {});
        state->setGrant([](DesktopModule::Grant& grant) {
            grant.screen = false;
            grant.input = false;
            grant.answer = DesktopModule::Answer::unavailable;
        });
        // Nobody may start it again for us: the restore's call does, where
        // the bus starts it on demand.
        if (state->stored().granted) {
            state->restorePending = true;
            state->retryLater();
        }
    }

    /// The address may lead to a socket that accepts and never answers: the
    /// connection is made asynchronously and given up after a deadline, so
    /// that a stuck bus holds only this thread, and only that long.
    bool connect() {
        std::string why;
        auto* connected = SessionBus::connect(
            options.busAddress, context, ConnectDeadlineMs, [this] { return stopping.load(); },
            why);
        if (connected == nullptr) {
            std::fprintf(stderr, "OrlaVisto: the desktop's session bus cannot be reached: %s\n",
                         why.c_str());
            return false;
        }
        requests.attach(connected);
        {
            std::lock_guard guard(lock);
            bus = connected;
        }
        watch = g_bus_watch_name_on_connection(bus, PortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               onAppeared, onVanished, this, nullptr);
        return true;
    }

    /// Until the bus can be reached, the desktop is unavailable and a
    /// question is over as soon as it is asked; it is tried again after a
    /// growing pause.
    void awaitNextConnect() {
        setGrant(
            [](DesktopModule::Grant& grant) { grant.answer = DesktopModule::Answer::unavailable; });
        bool due = false;
        GSource* pause = g_timeout_source_new(connectRetryMs);
        g_source_set_callback(
            pause,
            [](gpointer due) -> gboolean {
                *static_cast<bool*>(due) = true;
                return G_SOURCE_REMOVE;
            },
            &due, nullptr);
        g_source_attach(pause, context);
        while (!due && !stopping) {
            if (askWanted.exchange(false)) {
                setGrant([](DesktopModule::Grant& grant) { ++grant.asks; });
            } else {
                g_main_context_iteration(context, TRUE);
            }
        }
        g_source_destroy(pause);
        g_source_unref(pause);
        connectRetryMs = std::min(connectRetryMs * 2, LastRetryMs);
    }

    /// Keys and buttons agents hold down are released before the session
    /// closes: a desktop may keep them pressed past its end. What waits for
    /// the portal goes first, in order, for a short while at most.
    void releaseHeld() {
        channels->releaseHeld();
        GSource* tick = g_timeout_source_new(50);
        g_source_set_callback(
            tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        auto const until = g_get_monotonic_time() + 2 * G_TIME_SPAN_SECOND;
        for (;;) {
            {
                std::lock_guard guard(lock);
                if (pendingInput.idle() || bus == nullptr) {
                    break;
                }
            }
            if (g_get_monotonic_time() >= until) {
                break;
            }
            g_main_context_iteration(context, TRUE);
        }
        g_source_destroy(tick);
        g_source_unref(tick);
    }

    void run();
};

void PortalSession::State::run() {
    g_main_context_push_thread_default(context);
    while (!stopping && !connect()) {
        awaitNextConnect();
    }
    if (bus != nullptr) {
        while (!stopping) {
            if (restoreWanted.exchange(false)) {
                if (restorePending) {
                    runRestore();
                }
            } else if (askWanted.exchange(false)) {
                runAsk();
            } else {
                g_main_context_iteration(context, TRUE);
            }
        }
        dropStream();
        if (retry != nullptr) {
            g_source_destroy(retry);
            g_source_unref(std::exchange(retry, nullptr));
        }
        releaseHeld();
        requests.closeSession(screenSession);
        requests.closeSession(controlSession);
        unwatchClosed(true);
        g_bus_unwatch_name(watch);
        GDBusConnection* closing = nullptr;
        {
            // Input may arrive from other threads until the very end.
            std::lock_guard guard(lock);
            inputSession.clear();
            closing = std::exchange(bus, nullptr);
        }
        requests.attach(nullptr);
        g_dbus_connection_flush_sync(closing, nullptr, nullptr);
        g_dbus_connection_close_sync(closing, nullptr, nullptr);
        g_object_unref(closing);
    }
    // Callbacks of the watch and the subscriptions may still be queued.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
}

PortalSession::PortalSession(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->channels = std::make_unique<AgentChannels>(*this);
}

PortalSession::~PortalSession() {
    if (state_->thread.joinable()) {
        state_->stopping = true;
        g_main_context_wakeup(state_->context);
        state_->thread.join();
    }
    // The channels call back into this object: they go before it does.
    state_->channels.reset();
}

bool PortalSession::start() {
    if (!state_->thread.joinable()) {
        state_->restoreWanted = true;
        state_->thread = std::thread([this] { state_->run(); });
    }
    return true;
}

void PortalSession::ask() {
    // A second request while the question is open adds nothing.
    if (!state_->thread.joinable() || state_->questionOpen) {
        return;
    }
    state_->askWanted = true;
    g_main_context_wakeup(state_->context);
}

DesktopModule::Grant PortalSession::grant() const {
    std::lock_guard guard(state_->lock);
    return state_->grant;
}

DesktopModule::Channel PortalSession::agentChannel() {
    return state_->channels->connect();
}

void PortalSession::agentEnded(uint32_t channel) {
    state_->channels->ended(channel);
}

namespace {

constexpr char const* MotionAbsolute = InputQueue::MotionAbsolute;

/// The caller never waits for the portal; the queue sends one call at a time.
void notify(PortalSession::State& state, char const* method, auto&& parameters) {
    {
        std::lock_guard guard(state.lock);
        if (state.bus == nullptr || state.inputSession.empty() ||
            !state.pendingInput.push(method, parameters(state.inputSession.c_str()))) {
            return;
        }
    }
    // Without the lock: on the session's own thread (releases when the
    // grant ends) the call runs right here, and takes it.
    g_main_context_invoke(state.context, PortalSession::State::sendInput, &state);
}

constexpr double PixelsPerStep = 10;

GVariant* noOptions() {
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

} // namespace

bool PortalSession::hasRoom() {
    std::lock_guard guard(state_->lock);
    state_->inputFull = state_->pendingInput.full();
    return !state_->inputFull;
}

void PortalSession::pointer(double x, double y) {
    auto& state = *state_;
    {
        std::lock_guard guard(state.lock);
        if (state.bus == nullptr || state.inputSession.empty()) {
            return;
        }
        std::optional<PointerMap::Size> frame;
        if (auto const size = state.channels->frameSize()) {
            frame = PointerMap::Size{int32_t(size->first), int32_t(size->second)};
        }
        auto const motion = PointerMap::motion(x, y, frame, state.inputStream, state.units);
        if (!motion) {
            return;
        }
        char const* const session = state.inputSession.c_str();
        bool const idle = state.pendingInput.push(
            MotionAbsolute, g_variant_new("(o@a{sv}udd)", session, noOptions(),
                                          state.inputStream.node, motion->x, motion->y));
        // The step goes right behind its start, in the same turn: nothing
        // can come between them.
        if (motion->dx != 0 || motion->dy != 0) {
            state.pendingInput.push(
                "NotifyPointerMotion",
                g_variant_new("(o@a{sv}dd)", session, noOptions(), motion->dx, motion->dy));
        }
        if (!idle) {
            return;
        }
    }
    g_main_context_invoke(state.context, PortalSession::State::sendInput, &state);
}

void PortalSession::button(int number, bool pressed) {
    auto const code = buttonCode(number);
    if (!code) {
        return;
    }
    notify(*state_, "NotifyPointerButton", [&](char const* session) {
        return g_variant_new("(o@a{sv}iu)", session, noOptions(), *code, pressed ? 1u : 0u);
    });
}

void PortalSession::scroll(double dx, double dy) {
    notify(*state_, "NotifyPointerAxis", [&](char const* session) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        // One scroll is a whole gesture: the end of it stops kinetic scrolling.
        g_variant_builder_add(&options, "{sv}", "finish", g_variant_new_boolean(TRUE));
        // The agent counts wheel steps, as X11's buttons 4 to 7 do; the
        // portal takes smooth-scroll pixels, of which compositors count ten
        // to one step.
        return g_variant_new("(oa{sv}dd)", session, &options, dx * PixelsPerStep,
                             dy * PixelsPerStep);
    });
}

void PortalSession::key(uint32_t keysym, bool pressed) {
    std::vector<KeyPlan::Step> steps;
    {
        std::lock_guard guard(state_->keys);
        if (!pressed) {
            // What the press did decides the release, even where the layout
            // changed in between.
            auto const held = state_->keysHeld.find(keysym);
            if (held != state_->keysHeld.end()) {
                steps = std::move(held->second);
                state_->keysHeld.erase(held);
            } else {
                steps = KeyPlan::plan(state_->keymap.current(), keysym).release;
            }
        } else {
            auto plan = KeyPlan::plan(state_->keymap.current(), keysym);
            steps = std::move(plan.press);
            state_->keysHeld[keysym] = std::move(plan.release);
        }
    }
    for (auto const& step : steps) {
        bool const bySym = step.kind == KeyPlan::Step::Kind::keysym;
        notify(*state_, bySym ? "NotifyKeyboardKeysym" : "NotifyKeyboardKeycode",
               [&](char const* session) {
                   return g_variant_new("(o@a{sv}iu)", session, noOptions(),
                                        static_cast<int32_t>(step.value), step.pressed ? 1u : 0u);
               });
    }
}

KeyPlan::Way PortalSession::reach(uint32_t keysym) {
    std::lock_guard guard(state_->keys);
    return KeyPlan::plan(state_->keymap.current(), keysym).way;
}
