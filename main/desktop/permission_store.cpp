/*
 * Deletes remembered sharing grants over a private, short-lived bus connection. Each token is
 * tried in each sharing table, since the caller does not say which table holds it, and an entry
 * that is not there counts as done. One deadline covers connecting and all the calls, and one
 * failure makes the whole result false without stopping the remaining deletions while time is
 * left.
 */
#include "desktop/permission_store.h"

#include "desktop/session_bus.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gio/gio.h>

namespace PermissionStore {
namespace {

constexpr char const* StoreName = "org.freedesktop.impl.portal.PermissionStore";
constexpr char const* StorePath = "/org/freedesktop/impl/portal/PermissionStore";
/// For the connection and for all the calls together: removal waits for
/// this, and a stuck bus must not hold it for long.
constexpr int64_t DeadlineUs = 5'000'000;

} // namespace

bool forget(std::string const& address, std::vector<std::string> const& tokens) {
    if (tokens.empty()) {
        return true;
    }
    // A context of its own keeps this connection's callbacks off the caller's main loop. It must
    // be pushed before connecting and popped on this same thread.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    int64_t const deadline = g_get_monotonic_time() + DeadlineUs;
    auto const remainingMs = [&] {
        // Clamped at zero because GDBus reads a timeout of -1 as its default, much longer one. It
        // rounds down: 1500 µs left gives 1 ms, 999 µs gives 0, which the loop below takes as
        // expired.
        return static_cast<int>(std::max<int64_t>(deadline - g_get_monotonic_time(), 0) / 1000);
    };
    std::string why;
    GDBusConnection* bus = SessionBus::connect(address, context, remainingMs(), {}, why);
    bool answered = bus != nullptr;
    if (bus == nullptr) {
        std::fprintf(stderr, "OrlaVisto: the desktop's session bus cannot be reached: %s\n",
                     why.c_str());
    }
    for (auto const& token : tokens) {
        for (auto const* table : sharingTables) {
            if (bus == nullptr || remainingMs() == 0) {
                answered = false;
                // Leaves only the inner loop; the next token comes to the same test and stops
                // there too.
                break;
            }
            GError* error = nullptr;
            // Started on demand by the bus where it is not running.
            GVariant* reply =
                g_dbus_connection_call_sync(bus, StoreName, StorePath, StoreName, "Delete",
                                            g_variant_new("(ss)", table, token.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, remainingMs(), nullptr, &error);
            if (reply != nullptr) {
                g_variant_unref(reply);
                continue;
            }
            // Null when the error arose on this side, such as a timeout, so that case counts as a
            // kept grant and not as an absent entry.
            gchar* remote = g_dbus_error_get_remote_error(error);
            // The store answers NotFound for a table or entry it lacks.
            bool const absent = remote != nullptr && std::strstr(remote, "NotFound") != nullptr;
            if (!absent) {
                std::fprintf(stderr, "OrlaVisto: the desktop's permission store kept a grant: %s\n",
                             error->message);
                answered = false;
            }
            g_free(remote);
            g_error_free(error);
        }
    }
    if (bus != nullptr) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    // Runs what closing the connection left queued, without blocking, before the context is
    // released.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return answered;
}

} // namespace PermissionStore
