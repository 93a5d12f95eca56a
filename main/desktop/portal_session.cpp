// The portal conversation. Every call that shows (or may show) the desktop's
// question answers through a Request object's Response signal; the signal is
// subscribed before the call, on a handle path built from our own token, so
// that a fast answer cannot be missed. The thread runs one flow at a time and
// waits for a Response by iterating its own main context, so the name watch
// and the sessions' Closed signals are still seen while a question is open.

#include "desktop/portal_session.h"

#include "desktop/grant_store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr char const* PortalName = "org.freedesktop.portal.Desktop";
constexpr char const* DesktopPath = "/org/freedesktop/portal/desktop";
constexpr char const* ScreenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr char const* RemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr char const* RequestInterface = "org.freedesktop.portal.Request";
constexpr char const* SessionInterface = "org.freedesktop.portal.Session";
constexpr char const* InvalidArgument = "org.freedesktop.portal.Error.InvalidArgument";

constexpr uint32_t Monitor = 1;
constexpr uint32_t Keyboard = 1;
constexpr uint32_t Pointer = 2;
/// "Until revoked": the token survives logouts and restarts of the portal.
constexpr uint32_t PersistUntilRevoked = 2;
/// A Properties.Get or a session call answers at once; only the question
/// (a Response) may take as long as the user likes.
constexpr int CallTimeoutMs = 25000;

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

/// An owned GVariant reference.
class Variant {
  public:
    Variant() = default;
    explicit Variant(GVariant* owned) : value_(owned) {}
    Variant(Variant&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
    Variant& operator=(Variant&& other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    Variant(Variant const&) = delete;
    Variant& operator=(Variant const&) = delete;
    ~Variant() {
        if (value_ != nullptr) {
            g_variant_unref(value_);
        }
    }
    GVariant* get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

  private:
    GVariant* value_ = nullptr;
};

/// How one step with the portal ended.
enum class Outcome { granted, cancelled, denied, rejectedToken, gone, failed };

DesktopModule::Answer answerFor(Outcome outcome) {
    switch (outcome) {
    case Outcome::granted:
        return DesktopModule::Answer::granted;
    case Outcome::cancelled:
        return DesktopModule::Answer::cancelled;
    case Outcome::denied:
        return DesktopModule::Answer::denied;
    case Outcome::gone:
        return DesktopModule::Answer::unavailable;
    default:
        return DesktopModule::Answer::failed;
    }
}

Outcome outcomeOfCode(uint32_t code) {
    return code == 0 ? Outcome::granted : code == 1 ? Outcome::cancelled : Outcome::denied;
}

/// A started portal session, as far as we use it.
struct Started {
    Outcome outcome = Outcome::failed;
    std::string session;
    uint32_t node = 0;
    bool devices = false; ///< pointer and keyboard both granted
    std::optional<std::string> token;
};

std::optional<std::string> stringIn(GVariant* dictionary, char const* key) {
    Variant value(g_variant_lookup_value(dictionary, key, nullptr));
    if (!value || (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
                   !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
        return std::nullopt;
    }
    return std::string(g_variant_get_string(value.get(), nullptr));
}

} // namespace

struct PortalSession::State {
    Options options;
    GMainContext* context = g_main_context_new();
    std::thread thread;

    // Set once on the thread before start() returns, read by any thread.
    GDBusConnection* bus = nullptr;
    std::string sender; ///< our unique name as request paths spell it
    unsigned counter = 0;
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
    GSource* retry = nullptr;

    std::atomic<bool> stopping{false};
    std::atomic<bool> askWanted{false};
    std::atomic<bool> restoreWanted{false};
    std::atomic<bool> questionOpen{false};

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

    /// Guards what other threads read: the grant and the input target.
    mutable std::mutex lock;
    DesktopModule::Grant grant;
    std::string inputSession;
    uint32_t inputNode = 0;
    /// Input waiting for the call before it. Motions coalesce, so the queue
    /// only grows with buttons and keys, which must never be lost (a lost
    /// release leaves the button held); the bound only stops a desktop that
    /// no longer answers from growing it without end.
    static constexpr size_t InputBacklog = 4096;
    std::deque<std::pair<char const*, GVariant*>> pendingInput;
    bool inputInFlight = false;

    /// On the session's thread, so that the reply comes back to it.
    static gboolean sendInput(gpointer data) {
        auto* state = static_cast<State*>(data);
        std::lock_guard guard(state->lock);
        if (state->pendingInput.empty() || state->bus == nullptr) {
            for (auto& [method, parameters] : state->pendingInput) {
                g_variant_unref(parameters);
            }
            state->pendingInput.clear();
            state->inputInFlight = false;
            return G_SOURCE_REMOVE;
        }
        auto const [method, parameters] = state->pendingInput.front();
        state->pendingInput.pop_front();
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
    void setInput(std::string const& session, uint32_t node) {
        std::lock_guard guard(lock);
        inputSession = session;
        inputNode = node;
    }

    std::string nextToken() { return "orlavisto" + std::to_string(++counter); }

    /// Iterates our context until `done` holds, the portal went away or we stop.
    bool waitFor(auto const& done) {
        while (!done()) {
            if (stopping || portalLost) {
                return false;
            }
            g_main_context_iteration(context, TRUE);
        }
        return true;
    }

    /// A synchronous call; the reply, or the D-Bus error's name.
    Variant call(char const* interface, char const* method, GVariant* parameters,
                 GVariantType const* reply, std::string* errorName = nullptr,
                 char const* path = DesktopPath) {
        GError* error = nullptr;
        GVariant* result =
            g_dbus_connection_call_sync(bus, PortalName, path, interface, method, parameters, reply,
                                        G_DBUS_CALL_FLAGS_NONE, CallTimeoutMs, nullptr, &error);
        if (error != nullptr) {
            if (errorName != nullptr) {
                gchar* remote = g_dbus_error_get_remote_error(error);
                *errorName = remote != nullptr ? remote : "";
                g_free(remote);
            }
            std::fprintf(stderr, "OrlaVisto: the desktop portal's %s failed: %s\n", method,
                         error->message);
            g_error_free(error);
        }
        return Variant(result);
    }

    /// A call that answers through a Request: its code and results.
    struct Response {
        Outcome outcome = Outcome::failed;
        Variant results;
    };

    static void onResponse(GDBusConnection*, char const*, char const*, char const*, char const*,
                           GVariant* parameters, gpointer slot) {
        auto* response = static_cast<std::optional<std::pair<uint32_t, Variant>>*>(slot);
        uint32_t code = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        response->emplace(code, Variant(results));
    }

    /// `options` is a builder of a{sv} to which the handle token is added;
    /// `leading` the arguments before it (a tuple's first members).
    Response request(char const* interface, char const* method,
                     std::initializer_list<GVariant*> leading, GVariantBuilder* options) {
        auto const token = nextToken();
        auto const handle = std::string(DesktopPath) + "/request/" + sender + "/" + token;
        std::optional<std::pair<uint32_t, Variant>> answer;
        guint const subscription = g_dbus_connection_signal_subscribe(
            bus, PortalName, RequestInterface, "Response", handle.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &answer, nullptr);
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_TUPLE);
        for (auto* argument : leading) {
            g_variant_builder_add_value(&arguments, argument);
        }
        g_variant_builder_add_value(&arguments, g_variant_builder_end(options));

        std::string errorName;
        Response response;
        auto const reply = call(interface, method, g_variant_builder_end(&arguments),
                                G_VARIANT_TYPE("(o)"), &errorName);
        if (!reply) {
            response.outcome = errorName == InvalidArgument ? Outcome::rejectedToken
                               : portalLost                 ? Outcome::gone
                                                            : Outcome::failed;
        } else if (!waitFor([&] { return answer.has_value(); })) {
            response.outcome = portalLost ? Outcome::gone : Outcome::failed;
            // A question left open when we stop: take it off the screen.
            gchar* opened = nullptr;
            g_variant_get(reply.get(), "(o)", &opened);
            if (!portalLost) {
                g_dbus_connection_call(bus, PortalName, opened, RequestInterface, "Close", nullptr,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                                       nullptr);
            }
            g_free(opened);
        } else {
            response.outcome = outcomeOfCode(answer->first);
            response.results = std::move(answer->second);
        }
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        return response;
    }

    static GVariantBuilder* newOptions() { return g_variant_builder_new(G_VARIANT_TYPE_VARDICT); }

    void closeSession(std::string& session) {
        if (session.empty()) {
            return;
        }
        if (!portalLost) {
            g_dbus_connection_call(bus, PortalName, session.c_str(), SessionInterface, "Close",
                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                                   nullptr);
        }
        session.clear();
    }

    /// CreateSession, the selections and Start. `remote`: a RemoteDesktop
    /// session with pointer and keyboard and a screen source; otherwise a
    /// ScreenCast session. `token` restores; `persist` asks for one.
    Started startSession(bool remote, std::optional<std::string> const& token, bool persist) {
        Started started;
        char const* const interface = remote ? RemoteDesktopInterface : ScreenCastInterface;

        auto* options = newOptions();
        g_variant_builder_add(options, "{sv}", "session_handle_token",
                              g_variant_new_string(nextToken().c_str()));
        auto created = request(interface, "CreateSession", {}, options);
        g_variant_builder_unref(options);
        if (created.outcome != Outcome::granted) {
            started.outcome = created.outcome;
            return started;
        }
        auto const session = stringIn(created.results.get(), "session_handle");
        if (!session) {
            return started;
        }
        started.session = *session;

        auto const restoring = [&](GVariantBuilder* into) {
            if (persist) {
                g_variant_builder_add(into, "{sv}", "persist_mode",
                                      g_variant_new_uint32(PersistUntilRevoked));
            }
            if (token) {
                g_variant_builder_add(into, "{sv}", "restore_token",
                                      g_variant_new_string(token->c_str()));
            }
        };
        auto const step = [&](char const* on, char const* method, GVariantBuilder* with) {
            auto response =
                request(on, method, {g_variant_new_object_path(session->c_str())}, with);
            g_variant_builder_unref(with);
            return response.outcome;
        };

        Outcome outcome = Outcome::granted;
        if (remote) {
            auto* devices = newOptions();
            g_variant_builder_add(devices, "{sv}", "types",
                                  g_variant_new_uint32(Keyboard | Pointer));
            restoring(devices);
            outcome = step(RemoteDesktopInterface, "SelectDevices", devices);
        }
        if (outcome == Outcome::granted) {
            auto* sources = newOptions();
            g_variant_builder_add(sources, "{sv}", "types", g_variant_new_uint32(Monitor));
            g_variant_builder_add(sources, "{sv}", "multiple", g_variant_new_boolean(FALSE));
            if (!remote) {
                restoring(sources);
            }
            outcome = step(ScreenCastInterface, "SelectSources", sources);
        }
        if (outcome != Outcome::granted) {
            started.outcome = outcome;
            closeSession(started.session);
            return started;
        }

        auto* startOptions = newOptions();
        auto answer = request(
            interface, "Start",
            {g_variant_new_object_path(session->c_str()), g_variant_new_string("")}, startOptions);
        g_variant_builder_unref(startOptions);
        started.outcome = answer.outcome;
        if (answer.outcome == Outcome::granted) {
            Variant streams(g_variant_lookup_value(answer.results.get(), "streams",
                                                   G_VARIANT_TYPE("a(ua{sv})")));
            if (!streams || g_variant_n_children(streams.get()) == 0) {
                // Nothing to show was chosen: as good as a refusal.
                started.outcome = Outcome::denied;
            } else {
                Variant first(g_variant_get_child_value(streams.get(), 0));
                g_variant_get_child(first.get(), 0, "u", &started.node);
            }
            uint32_t devices = 0;
            if (g_variant_lookup(answer.results.get(), "devices", "u", &devices)) {
                started.devices = (devices & (Keyboard | Pointer)) == (Keyboard | Pointer);
            }
            started.token = stringIn(answer.results.get(), "restore_token");
        }
        if (started.outcome != Outcome::granted) {
            closeSession(started.session);
        }
        return started;
    }

    /// Subscribes to the session's end, which the desktop may decide (the
    /// user stops sharing from the shell's menu).
    void watchClosed(std::string const& session) {
        g_dbus_connection_signal_subscribe(bus, PortalName, SessionInterface, "Closed",
                                           session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           onClosed, this, nullptr);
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
            state->setInput({}, 0);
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
        closeSession(screenSession);
        if (control) {
            controlSession.clear();
            setInput({}, 0);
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
            auto reply =
                call("org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), errorName);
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
        auto const remote = property(RemoteDesktopInterface, "version", nullptr);
        auto const devices = property(RemoteDesktopInterface, "AvailableDeviceTypes", nullptr);
        remoteDesktopVersion =
            remote && devices && (*devices & (Keyboard | Pointer)) == (Keyboard | Pointer) ? *remote
                                                                                           : 0;
        setGrant([&](DesktopModule::Grant& grant) {
            grant.controlOffered = remoteDesktopVersion > 0;
            grant.controlRemembered = remoteDesktopVersion >= 2;
        });
        return true;
    }

    GrantStore::Grant stored() const {
        return GrantStore::read(options.grantFile).value_or(GrantStore::Grant{});
    }

    /// One session: the screen (ScreenCast), the control (RemoteDesktop with
    /// a screen source only as the pointer's target) or, from RemoteDesktop 2
    /// on, both in one. A stored token is tried first; a token the portal
    /// refuses is dropped and, since the user granted before, asked anew.
    enum class Kind { screen, control, both };

    Outcome open(Kind kind) {
        bool const remote = kind != Kind::screen;
        // Older portals ignore the wish to remember, or refuse the option.
        bool const persist = kind == Kind::screen ? screenCastVersion >= 4
                             : kind == Kind::both ? remoteDesktopVersion >= 2
                                                  : false;
        auto store = stored();
        auto& slot = kind == Kind::both ? store.restoreToken : store.screenToken;
        std::optional<std::string> token = persist ? slot : std::nullopt;

        auto started = startSession(remote, token, persist);
        if (started.outcome == Outcome::rejectedToken) {
            std::fprintf(stderr, "OrlaVisto: the desktop no longer knows the stored grant.\n");
            slot.reset();
            GrantStore::write(options.grantFile, store);
            token.reset();
            started = startSession(remote, std::nullopt, persist);
        }
        if (started.outcome != Outcome::granted) {
            if (token &&
                (started.outcome == Outcome::cancelled || started.outcome == Outcome::denied)) {
                // The restore brought the question back and the user said
                // no: what was stored stands for nothing any more.
                slot.reset();
                store.granted = store.restoreToken.has_value() || store.screenToken.has_value();
                GrantStore::write(options.grantFile, store);
            }
            return started.outcome;
        }
        if (persist) {
            // Tokens are single-use: the next restore needs this one. No
            // token (the user did not ask the desktop to remember) leaves
            // nothing to restore, and nothing to ask for by ourselves.
            slot = started.token;
            store.granted = store.restoreToken.has_value() || store.screenToken.has_value();
            GrantStore::write(options.grantFile, store);
        }
        watchClosed(started.session);
        bool showing = false;
        if (kind != Kind::control) {
            closeSession(screenSession);
            screenSession = started.session;
            showing = consume(screenSession, started.node);
        }
        if (remote) {
            if (kind == Kind::control) {
                closeSession(controlSession);
            }
            controlSession = started.session;
            setInput(started.devices ? started.session : std::string(), started.node);
        }
        setGrant([&](DesktopModule::Grant& grant) {
            if (kind != Kind::control) {
                grant.screen = showing;
            }
            grant.input = grant.input || (remote && started.devices);
            if (remote && !started.devices) {
                grant.input = false;
            }
        });
        return Outcome::granted;
    }

    /// The question(s) for what is not granted yet; the first refusal ends it.
    Outcome askMissing() {
        auto const now = grantNow();
        if (remoteDesktopVersion >= 2) {
            return now.screen && now.input ? Outcome::granted : open(Kind::both);
        }
        if (!now.screen) {
            if (auto const outcome = open(Kind::screen); outcome != Outcome::granted) {
                return outcome;
            }
        }
        if (remoteDesktopVersion == 1 && !grantNow().input) {
            GrantStore::mark(options.loginMark);
            return open(Kind::control);
        }
        return Outcome::granted;
    }

    DesktopModule::Grant grantNow() const {
        std::lock_guard guard(lock);
        return grant;
    }

    void finish(Outcome outcome, bool question) {
        setGrant([&](DesktopModule::Grant& grant) {
            grant.answer = answerFor(outcome);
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
        auto const outcome = askMissing();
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
        auto const settled = [&](Outcome outcome) {
            // Granted without a stream: PipeWire is not there yet.
            if (outcome == Outcome::gone || outcome == Outcome::failed ||
                (outcome == Outcome::granted && !grantNow().screen)) {
                retryLater();
            } else {
                restored();
            }
        };
        if (remoteDesktopVersion >= 2) {
            auto const outcome = open(Kind::both);
            settled(outcome);
            finish(outcome, false);
            return;
        }
        auto const outcome = open(Kind::screen);
        settled(outcome);
        if (outcome != Outcome::granted || remoteDesktopVersion == 0 ||
            GrantStore::marked(options.loginMark) || grantNow().input) {
            finish(outcome, false);
            return;
        }
        GrantStore::mark(options.loginMark);
        questionOpen = true;
        setGrant([](DesktopModule::Grant& grant) { grant.answer = DesktopModule::Answer::asking; });
        auto const control = open(Kind::control);
        questionOpen = false;
        finish(control, true);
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
        state->setInput({}, 0);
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

    bool connect() {
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            options.busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus == nullptr) {
            std::fprintf(stderr, "OrlaVisto: the desktop's session bus cannot be reached: %s\n",
                         error->message);
            g_error_free(error);
            return false;
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        sender = g_dbus_connection_get_unique_name(bus) + 1;
        for (auto& c : sender) {
            c = c == '.' ? '_' : c;
        }
        watch = g_bus_watch_name_on_connection(bus, PortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               onAppeared, onVanished, this, nullptr);
        return true;
    }

    void run(std::promise<bool>& connected);
};

void PortalSession::State::run(std::promise<bool>& connected) {
    g_main_context_push_thread_default(context);
    bool const ok = connect();
    connected.set_value(ok);
    if (ok) {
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
        closeSession(screenSession);
        closeSession(controlSession);
        g_bus_unwatch_name(watch);
        GDBusConnection* closing = nullptr;
        {
            // Input may arrive from other threads until the very end.
            std::lock_guard guard(lock);
            inputSession.clear();
            closing = std::exchange(bus, nullptr);
        }
        g_dbus_connection_flush_sync(closing, nullptr, nullptr);
        g_dbus_connection_close_sync(closing, nullptr, nullptr);
        g_object_unref(closing);
        // Callbacks of the watch and the subscriptions may still be queued.
        while (g_main_context_iteration(context, FALSE)) {
        }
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
    if (state_->thread.joinable()) {
        return state_->bus != nullptr;
    }
    std::promise<bool> connected;
    auto answer = connected.get_future();
    state_->restoreWanted = true;
    state_->thread = std::thread([this, &connected] { state_->run(connected); });
    if (!answer.get()) {
        state_->thread.join();
        std::lock_guard guard(state_->lock);
        state_->grant.answer = DesktopModule::Answer::unavailable;
        return false;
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

constexpr char const* MotionAbsolute = "NotifyPointerMotionAbsolute";

/// The caller never waits for the portal. The calls still go out one at a
/// time, each after the previous one's reply: the portal handles concurrent
/// calls on several threads and would let a release overtake its press.

void notify(PortalSession::State& state, char const* method, auto&& parameters) {
    std::lock_guard guard(state.lock);
    if (state.bus == nullptr || state.inputSession.empty()) {
        return;
    }
    auto& pending = state.pendingInput;
    // Only the newest position matters: a motion waiting last is replaced
    // where it stands. One waiting before a button stays, so that the button
    // still acts where the pointer was.
    bool const replaces = std::string_view(method) == MotionAbsolute && !pending.empty() &&
                          std::string_view(pending.back().first) == MotionAbsolute;
    if (!replaces && pending.size() >= PortalSession::State::InputBacklog) {
        return;
    }
    GVariant* built = g_variant_ref_sink(parameters(state.inputSession.c_str(), state.inputNode));
    if (replaces) {
        g_variant_unref(std::exchange(pending.back().second, built));
    } else {
        pending.emplace_back(method, built);
    }
    if (!state.inputInFlight) {
        state.inputInFlight = true;
        g_main_context_invoke(state.context, PortalSession::State::sendInput, &state);
    }
}

constexpr double PixelsPerStep = 10;

GVariant* noOptions() {
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

} // namespace

void PortalSession::pointer(double x, double y) {
    notify(*state_, MotionAbsolute, [&](char const* session, uint32_t node) {
        return g_variant_new("(o@a{sv}udd)", session, noOptions(), node, x, y);
    });
}

void PortalSession::button(int number, bool pressed) {
    auto const code = buttonCode(number);
    if (!code) {
        return;
    }
    notify(*state_, "NotifyPointerButton", [&](char const* session, uint32_t) {
        return g_variant_new("(o@a{sv}iu)", session, noOptions(), *code, pressed ? 1u : 0u);
    });
}

void PortalSession::scroll(double dx, double dy) {
    notify(*state_, "NotifyPointerAxis", [&](char const* session, uint32_t) {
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
    notify(*state_, "NotifyKeyboardKeysym", [&](char const* session, uint32_t) {
        return g_variant_new("(o@a{sv}iu)", session, noOptions(), static_cast<int32_t>(keysym),
                             pressed ? 1u : 0u);
    });
}
