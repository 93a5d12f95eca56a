// The systemd user manager over D-Bus, through GIO. Asking the manager
// directly costs a round trip on a socket; a systemctl process costs a
// hundred times that, every poll of the window.

#include "agent/manager_bus.h"

#include "core/paths.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <gio/gio.h>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

constexpr char const* ManagerName = "org.freedesktop.systemd1";
constexpr char const* ManagerPath = "/org/freedesktop/systemd1";
constexpr char const* ManagerInterface = "org.freedesktop.systemd1.Manager";

// A reload reads every unit file again.
constexpr int ReloadTimeoutMs = 60'000;
// A stop may wait out the unit's time-out before the kill: 20 s in ours, the
// manager's default of 90 s for a unit whose file went away under it.
constexpr gint64 JobLimitUs = 100'000'000;
// How long an unanswered ping waits before another one follows it (see greet).
constexpr gint64 PingAgainUs = 100'000;

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

/// The manager's runtime folder, as systemctl --user finds it.
std::string runtimeDir() {
    return Paths::runtimeFolder();
}

std::string unixAddress(std::string const& path) {
    gchar* escaped = g_dbus_address_escape_value(path.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

/// The session bus as sd-bus finds it. Never GLib's own search, which would
/// start dbus-launch on an X display that has no bus.
std::optional<std::string> sessionAddress() {
    char const* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (value != nullptr && *value != '\0') {
        return value;
    }
    auto const socket = runtimeDir() + "/bus";
    if (::access(socket.c_str(), F_OK) == 0) {
        return unixAddress(socket);
    }
    return std::nullopt;
}

/// A main context of this thread's own, for the answers it waits for: the
/// thread may be any worker, and the toolkit's loop must not run here.
class OwnContext {
  public:
    OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~OwnContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    OwnContext(OwnContext const&) = delete;
    OwnContext& operator=(OwnContext const&) = delete;

    /// Runs what arrives until `done` holds or the deadline (monotonic µs)
    /// has passed; answers `done()`.
    bool runUntil(std::function<bool()> const& done, gint64 deadline) {
        // Wakes the loop now and then, so that a deadline is noticed
        // however quiet the connection is.
        GSource* tick = g_timeout_source_new(100);
        g_source_set_callback(
            tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, context_);
        while (!done() && g_get_monotonic_time() < deadline) {
            g_main_context_iteration(context_, TRUE);
        }
        g_source_destroy(tick);
        g_source_unref(tick);
        return done();
    }

  private:
    GMainContext* context_;
};

gint64 microseconds(std::chrono::milliseconds limit) {
    return static_cast<gint64>(limit.count()) * 1'000;
}

int milliseconds(std::chrono::milliseconds limit) {
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), G_MAXINT));
}

/// A new connection, or null when none could be made within `limitUs`;
/// `stalled` tells whether a peer was there but did not finish the handshake.
GDBusConnection* open(std::string const& address, GDBusConnectionFlags flags, gint64 limitUs,
                      bool& stalled) {
    struct Opening {
        GDBusConnection* connection = nullptr;
        bool finished = false;
    };
    OwnContext context;
    GCancellable* cancellable = g_cancellable_new();
    Opening opening;
    g_dbus_connection_new_for_address(
        address.c_str(), flags, nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* opening = static_cast<Opening*>(data);
            opening->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
            opening->finished = true;
        },
        &opening);
    stalled = !context.runUntil([&] { return opening.finished; }, g_get_monotonic_time() + limitUs);
    if (stalled) {
        // The callback still comes, cancelled, and must find `opening` alive.
        g_cancellable_cancel(cancellable);
        context.runUntil([&] { return opening.finished; }, G_MAXINT64);
        if (opening.connection != nullptr) {
            g_object_unref(opening.connection);
            opening.connection = nullptr;
        }
    }
    g_object_unref(cancellable);
    return opening.connection;
}

/// Whether the manager answers on a new connection to its own socket.
///
/// systemd 252 reads the handshake's last line and whatever follows it in
/// one go, and leaves what followed unread until more bytes arrive. GDBus
/// sends its first call right after "BEGIN", so that call may wait until the
/// next one comes, or for ever. A ping goes first instead, and another one
/// every 100 ms until one is answered: each is a new read for the manager,
/// which then answers them all. Calls made after the answer are read on
/// arrival.
bool greet(GDBusConnection* connection, gint64 deadline) {
    struct Greeting {
        int pending = 0;
        bool answered = false;
    };
    OwnContext context;
    GCancellable* cancellable = g_cancellable_new();
    Greeting greeting;
    auto const closed = [&] { return g_dbus_connection_is_closed(connection) != FALSE; };
    while (!greeting.answered && !closed() && g_get_monotonic_time() < deadline) {
        gint64 const left = std::max<gint64>(1, (deadline - g_get_monotonic_time()) / 1'000);
        ++greeting.pending;
        g_dbus_connection_call(
            connection, nullptr, ManagerPath, "org.freedesktop.DBus.Peer", "Ping", nullptr,
            G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            static_cast<int>(std::min<gint64>(left, G_MAXINT)), cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* greeting = static_cast<Greeting*>(data);
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (reply != nullptr) {
                    greeting->answered = true;
                    g_variant_unref(reply);
                }
                --greeting->pending;
            },
            &greeting);
        context.runUntil([&] { return greeting.answered || closed(); },
                         std::min(deadline, g_get_monotonic_time() + PingAgainUs));
    }
    // Pings still out come back cancelled, and must find `greeting` alive.
    g_cancellable_cancel(cancellable);
    context.runUntil([&] { return greeting.pending == 0; }, G_MAXINT64);
    g_object_unref(cancellable);
    return greeting.answered;
}

struct JobWatch {
    std::map<std::string, std::string> ended; ///< job path to its result
    bool released = false;
};

/// Whether a call failed for want of an answer: the connection it went on
/// is not to be trusted with the next one.
bool lost(GDBusConnection* connection, GError* error) {
    return g_dbus_connection_is_closed(connection) ||
           (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
}

void onJobRemoved(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*,
                  GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uoss)"))) {
        return;
    }
    guint32 id = 0;
    gchar const* job = nullptr;
    gchar const* unit = nullptr;
    gchar const* result = nullptr;
    g_variant_get(parameters, "(u&o&s&s)", &id, &job, &unit, &result);
    static_cast<JobWatch*>(data)->ended[job] = result;
}

} // namespace

struct ManagerBus::State {
    explicit State(Limits limits) : limits(limits) {}

    Limits const limits;
    std::mutex lock;
    Connection connection;
    /// Where the connection's manager was looked for: a new runtime folder
    /// means another manager.
    std::string privateAddress;
    /// The bus name to address; none on the manager's own socket.
    char const* destination = nullptr;

    struct Link {
        Connection connection;
        char const* destination;
    };

    /// The connection to use now, opened anew where the last one closed.
    std::optional<Link> link() {
        std::lock_guard guard(lock);
        auto const wanted = ManagerBus::privateAddress(runtimeDir());
        if (connection &&
            (g_dbus_connection_is_closed(connection.get()) || privateAddress != wanted)) {
            connection.reset();
        }
        if (!connection) {
            // As sd_bus_open_user_systemd() does: the manager's own socket
            // first, which a login and a bare `systemd --user` both have; the
            // session bus for where only that reaches it. A manager that took
            // the connection but does not answer on it is there and hangs:
            // the session bus would only lead to it again, after as long.
            destination = nullptr;
            gint64 const limit = microseconds(limits.connect);
            bool stalled = false;
            connection.reset(
                open(wanted, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, limit, stalled));
            if (connection && !greet(connection.get(), g_get_monotonic_time() + limit)) {
                connection.reset();
                stalled = true;
            }
            if (!connection && !stalled) {
                if (auto const session = sessionAddress()) {
                    destination = ManagerName;
                    connection.reset(open(*session,
                                          static_cast<GDBusConnectionFlags>(
                                              G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                          limit, stalled));
                }
            }
            if (!connection) {
                return std::nullopt;
            }
            // A lost manager must not take this process with it.
            g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
            privateAddress = wanted;
        }
        return Link{Connection(G_DBUS_CONNECTION(g_object_ref(connection.get()))), destination};
    }

    /// The next call opens a new connection, unless another thread has
    /// already replaced this one.
    void forget(GDBusConnection* stale) {
        std::lock_guard guard(lock);
        if (connection.get() == stale) {
            connection.reset();
        }
    }

    /// One method call and its answer of `replyType`; absent on any failure.
    /// A manager that went away since the last call, or a call that went
    /// unanswered, is tried once more on a new connection.
    Variant call(char const* path, char const* interface, char const* method, GVariant* parameters,
                 char const* replyType, int timeoutMs) {
        // Owned here, so that a second attempt can send it again.
        Variant const owned(parameters != nullptr ? g_variant_ref_sink(parameters) : nullptr);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto const current = link();
            if (!current) {
                return nullptr;
            }
            GError* error = nullptr;
            Variant reply(g_dbus_connection_call_sync(
                current->connection.get(), current->destination, path, interface, method,
                parameters, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs,
                nullptr, &error));
            bool const again = !reply && lost(current->connection.get(), error);
            g_clear_error(&error);
            if (!again) {
                return reply;
            }
            forget(current->connection.get());
        }
        return nullptr;
    }

    Variant managerCall(char const* method, GVariant* parameters, char const* replyType) {
        return managerCall(method, parameters, replyType, milliseconds(limits.change));
    }

    Variant managerCall(char const* method, GVariant* parameters, char const* replyType,
                        int timeoutMs) {
        return call(ManagerPath, ManagerInterface, method, parameters, replyType, timeoutMs);
    }

    /// StartUnit or StopUnit, then the wait for the job's end, as systemctl
    /// waits for it. Queuing the same job again replaces it, so a call that
    /// went unanswered is sent once more on a new connection.
    bool runJob(char const* method, std::string const& unit) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (auto const done = runJobOnce(method, unit)) {
                return *done;
            }
        }
        return false;
    }

    /// Absent when the call went unanswered.
    std::optional<bool> runJobOnce(char const* method, std::string const& unit) {
        auto const current = link();
        if (!current) {
            return false;
        }
        GDBusConnection* const connection = current->connection.get();
        OwnContext context;
        // Subscribed before the job exists: it may end before its path is
        // known here. The watch is freed with the subscription.
        auto* watch = new JobWatch;
        guint const subscription = g_dbus_connection_signal_subscribe(
            connection, current->destination, ManagerInterface, "JobRemoved", ManagerPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, onJobRemoved, watch,
            [](gpointer data) { static_cast<JobWatch*>(data)->released = true; });
        GError* error = nullptr;
        Variant const reply(g_dbus_connection_call_sync(
            connection, current->destination, ManagerPath, ManagerInterface, method,
            g_variant_new("(ss)", unit.c_str(), "replace"), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, milliseconds(limits.change), nullptr, &error));
        bool const unanswered = !reply && lost(connection, error);
        g_clear_error(&error);
        bool done = false;
        if (reply) {
            gchar const* job = nullptr;
            g_variant_get(reply.get(), "(&o)", &job);
            std::string const path = job;
            context.runUntil(
                [&] {
                    return watch->ended.contains(path) || g_dbus_connection_is_closed(connection);
                },
                g_get_monotonic_time() + JobLimitUs);
            auto const ended = watch->ended.find(path);
            done = ended != watch->ended.end() && ended->second == "done";
        }
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        // The release arrives through this thread's context, soon; a watch
        // whose release never came is left rather than freed under GIO.
        if (context.runUntil([&] { return watch->released; },
                             g_get_monotonic_time() + microseconds(limits.connect))) {
            delete watch;
        }
        if (unanswered) {
            forget(connection);
            return std::nullopt;
        }
        return done;
    }
};

ManagerBus::ManagerBus() : ManagerBus(Limits{}) {}

ManagerBus::ManagerBus(Limits limits) : state_(std::make_unique<State>(limits)) {}

ManagerBus::~ManagerBus() = default;

std::string ManagerBus::unitPath(std::string const& unit) {
    // sd_bus_path_encode(): every byte but ASCII letters and digits, and a
    // leading digit, as "_" and two hex digits.
    static constexpr char Hex[] = "0123456789abcdef";
    std::string path = std::string(ManagerPath) + "/unit/";
    if (unit.empty()) {
        return path + "_";
    }
    for (size_t i = 0; i < unit.size(); ++i) {
        auto const byte = static_cast<unsigned char>(unit[i]);
        bool const letter = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        bool const digit = byte >= '0' && byte <= '9';
        if (letter || (digit && i > 0)) {
            path += static_cast<char>(byte);
        } else {
            path += '_';
            path += Hex[byte >> 4];
            path += Hex[byte & 0xF];
        }
    }
    return path;
}

std::string ManagerBus::privateAddress(std::string const& runtimeDir) {
    // Escaped: the folder comes from the environment, and a "," or ";" in it
    // must not add keys or addresses of its own.
    return unixAddress(runtimeDir + "/systemd/private");
}

std::optional<ManagerBus::UnitState> ManagerBus::unitState(std::string const& unit) {
    auto const path = unitPath(unit);
    // Asking for a unit by its path loads it, as `systemctl show` does: a
    // unit never seen answers "inactive".
    auto const get = [&](char const* interface, char const* property) {
        return state_->call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", interface, property), "(v)",
                            milliseconds(state_->limits.query));
    };
    auto const active = get("org.freedesktop.systemd1.Unit", "ActiveState");
    if (!active) {
        return std::nullopt;
    }
    UnitState state;
    GVariant* value = nullptr;
    g_variant_get(active.get(), "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        state.activeState = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    if (auto const pid = get("org.freedesktop.systemd1.Service", "MainPID")) {
        g_variant_get(pid.get(), "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
            state.mainPid = g_variant_get_uint32(value);
        }
        g_variant_unref(value);
    }
    return state;
}

bool ManagerBus::startUnit(std::string const& unit) {
    return state_->runJob("StartUnit", unit);
}

bool ManagerBus::stopUnit(std::string const& unit) {
    return state_->runJob("StopUnit", unit);
}

bool ManagerBus::enableUnit(std::string const& unit) {
    char const* units[] = {unit.c_str(), nullptr};
    // Not for this boot only, and without replacing links that are not ours.
    return state_->managerCall("EnableUnitFiles", g_variant_new("(^asbb)", units, FALSE, FALSE),
                               "(ba(sss))") != nullptr;
}

bool ManagerBus::disableUnit(std::string const& unit) {
    char const* units[] = {unit.c_str(), nullptr};
    return state_->managerCall("DisableUnitFiles", g_variant_new("(^asb)", units, FALSE),
                               "(a(sss))") != nullptr;
}

bool ManagerBus::reload() {
    // The manager answers once the reload is over.
    return state_->managerCall("Reload", nullptr, "()", ReloadTimeoutMs) != nullptr;
}

bool ManagerBus::setEnvironment(std::vector<std::string> const& assignments) {
    std::vector<char const*> entries;
    for (auto const& assignment : assignments) {
        entries.push_back(assignment.c_str());
    }
    entries.push_back(nullptr);
    return state_->managerCall("SetEnvironment", g_variant_new("(^as)", entries.data()), "()") !=
           nullptr;
}
