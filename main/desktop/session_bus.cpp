/*
 * Turns GIO's asynchronous D-Bus connect into a blocking call by iterating the caller's context
 * until the completion callback has run. The deadline and `stop` both act through one cancellable,
 * so every outcome arrives by that callback.
 */
#include "desktop/session_bus.h"

namespace SessionBus {

GDBusConnection* connect(std::string const& address, GMainContext* context, unsigned deadlineMs,
                         std::function<bool()> const& stop, std::string& why) {
    // Lives on this stack frame and is written by the callback, so the function must not return
    // before `done` is set, even after a cancel.
    struct Attempt {
        GDBusConnection* bus = nullptr;
        GError* error = nullptr;
        bool done = false;
    } attempt;
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* attempt = static_cast<Attempt*>(data);
            attempt->bus = g_dbus_connection_new_for_address_finish(result, &attempt->error);
            attempt->done = true;
        },
        &attempt);
    GSource* deadline = g_timeout_source_new(deadlineMs);
    g_source_set_callback(
        deadline,
        [](gpointer cancel) -> gboolean {
            g_cancellable_cancel(G_CANCELLABLE(cancel));
            return G_SOURCE_REMOVE;
        },
        cancel, nullptr);
    g_source_attach(deadline, context);
    // The attempt ends soon after a cancel: GIO's reads of the socket wait
    // on the cancellable too.
    while (!attempt.done) {
        if (stop && stop()) {
            g_cancellable_cancel(cancel);
        }
        // Blocks until some source is dispatched; the deadline's source ensures at least one
        // wake-up.
        g_main_context_iteration(context, TRUE);
    }
    // Goes before the cancellable is released, since the source holds that pointer without a
    // reference.
    g_source_destroy(deadline);
    g_source_unref(deadline);
    bool const late = g_cancellable_is_cancelled(cancel);
    g_object_unref(cancel);
    // The connection decides, not `late`: one completed despite a cancel is still returned.
    if (attempt.bus == nullptr) {
        why = late ? "it did not answer in time" : attempt.error->message;
        g_error_free(attempt.error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(attempt.bus, FALSE);
    return attempt.bus;
}

} // namespace SessionBus
