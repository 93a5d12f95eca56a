/*
 * Turns the portal's asynchronous requests into blocking steps and builds a whole sharing session
 * out of them. A request is a method call that returns at once and a Response signal that brings
 * the user's answer later; request() ties the two together while waitFor() runs the main context.
 * startSession() chains such requests, each needing the session handle from the first, and closes
 * the session again if a later one is not granted. attach() must have supplied the bus before
 * anything is sent, because request paths are built from its unique name. A stop or a lost portal
 * ends the waiting for a Response.
 */
#include "desktop/portal_requests.h"

#include <cstdio>

using namespace PortalDbus;
using GrantPolicy::Outcome;
using GrantPolicy::outcomeOfCode;

void PortalRequests::attach(GDBusConnection* bus) {
    bus_ = bus;
    sender_.clear();
    if (bus != nullptr) {
        // The portal puts the caller's name into request paths without the leading colon and with
        // dots as underscores: ":1.42" becomes "1_42".
        sender_ = g_dbus_connection_get_unique_name(bus) + 1;
        for (auto& c : sender_) {
            c = c == '.' ? '_' : c;
        }
    }
}

// Serves request handles and session handles alike; the shared counter keeps any two of them from
// being equal on this object.
std::string PortalRequests::nextToken() {
    return "orlavisto" + std::to_string(++counter_);
}

// Tests `done` first, so an answer that already arrived wins over a stop. The iteration blocks
// until the context has an event, and the flags are looked at only between iterations: setting one
// must also wake the context.
bool PortalRequests::waitFor(std::function<bool()> const& done) {
    while (!done()) {
        if (stopping_ || portalLost_) {
            return false;
        }
        g_main_context_iteration(context_, TRUE);
    }
    return true;
}

// Takes over floating `parameters`. On failure the result is empty and `errorName` holds the D-Bus
// error name, or an empty string when the error did not come from the other side; on success
// `errorName` is left untouched.
Variant PortalRequests::call(char const* interface, char const* method, GVariant* parameters,
                             GVariantType const* reply, std::string* errorName, char const* path) {
    GError* error = nullptr;
    GVariant* result =
        g_dbus_connection_call_sync(bus_, PortalName, path, interface, method, parameters, reply,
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

void PortalRequests::onResponse(GDBusConnection*, char const*, char const*, char const*,
                                char const*, GVariant* parameters, gpointer slot) {
    // `slot` is the `answer` variable inside request(), still alive because the subscription ends
    // before that function returns. The "@a{sv}" format hands out a new reference, which the
    // Variant then owns.
    auto* response = static_cast<std::optional<std::pair<uint32_t, Variant>>*>(slot);
    uint32_t code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    response->emplace(code, Variant(results));
}

PortalRequests::Response PortalRequests::request(char const* interface, char const* method,
                                                 std::initializer_list<GVariant*> leading,
                                                 GVariantBuilder* options) {
    auto const token = nextToken();
    auto const handle = std::string(DesktopPath) + "/request/" + sender_ + "/" + token;
    std::optional<std::pair<uint32_t, Variant>> answer;
    // Subscribed before the call, as the Response may be sent before the method's reply has been
    // handled. That is possible because the path is known beforehand: sender "1_42" and token
    // "orlavisto3" give ".../request/1_42/orlavisto3". GDBus delivers the signal to the context
    // that is the thread's default here, so it has to be the one waitFor() runs.
    guint const subscription = g_dbus_connection_signal_subscribe(
        bus_, PortalName, RequestInterface, "Response", handle.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &answer, nullptr);
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_TUPLE);
    for (auto* argument : leading) {
        g_variant_builder_add_value(&arguments, argument);
    }
    // The options dictionary comes last in every portal method used here: with no leading argument
    // the tuple is (a{sv}), with an object path it is (oa{sv}). Ending the builder empties it, but
    // the caller still has to unref it.
    g_variant_builder_add_value(&arguments, g_variant_builder_end(options));

    std::string errorName;
    Response response;
    auto const reply = call(interface, method, g_variant_builder_end(&arguments),
                            G_VARIANT_TYPE("(o)"), &errorName);
    if (!reply) {
        // An invalid argument is read as a refused restore token whichever method reported it, so
        // the caller can tell it from other failures.
        response.outcome = errorName == InvalidArgument ? Outcome::rejectedToken
                           : portalLost_                ? Outcome::gone
                                                        : Outcome::failed;
    } else if (!waitFor([&] { return answer.has_value(); })) {
        response.outcome = portalLost_ ? Outcome::gone : Outcome::failed;
        // A question left open when we stop: take it off the screen.
        gchar* opened = nullptr;
        g_variant_get(reply.get(), "(o)", &opened);
        if (!portalLost_) {
            // Sent without a callback or a wait, since this path is taken while stopping.
            g_dbus_connection_call(bus_, PortalName, opened, RequestInterface, "Close", nullptr,
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        }
        g_free(opened);
    } else {
        response.outcome = outcomeOfCode(answer->first);
        response.results = std::move(answer->second);
    }
    // Every path above must reach this line: the subscription points into this stack frame.
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    return response;
}

GVariantBuilder* PortalRequests::newOptions() {
    return g_variant_builder_new(G_VARIANT_TYPE_VARDICT);
}

// A missing or wrongly typed "streams" gives an empty list, and a property a stream lacks stays an
// empty optional, which PointerMap treats as unknown.
std::vector<PointerMap::Stream> PortalRequests::streamsIn(GVariant* results) {
    std::vector<PointerMap::Stream> streams;
    Variant list(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!list) {
        return streams;
    }
    auto const pair = [](GVariant* properties,
                         char const* key) -> std::optional<PointerMap::Point> {
        int32_t a = 0;
        int32_t b = 0;
        if (!g_variant_lookup(properties, key, "(ii)", &a, &b)) {
            return std::nullopt;
        }
        return PointerMap::Point{a, b};
    };
    for (size_t i = 0; i < g_variant_n_children(list.get()); ++i) {
        PointerMap::Stream stream;
        GVariant* raw = nullptr;
        g_variant_get_child(list.get(), i, "(u@a{sv})", &stream.node, &raw);
        Variant properties(raw);
        stream.position = pair(properties.get(), "position");
        if (auto const size = pair(properties.get(), "size")) {
            stream.size = PointerMap::Size{size->x, size->y};
        }
        uint32_t type = 0;
        if (g_variant_lookup(properties.get(), "source_type", "u", &type)) {
            stream.sourceType = type;
        }
        stream.mappingId = stringIn(properties.get(), "mapping_id");
        streams.push_back(std::move(stream));
    }
    return streams;
}

// Clearing the caller's handle makes a second call do nothing. With the portal lost there is
// nobody to tell, so the handle is only forgotten.
void PortalRequests::closeSession(std::string& session) {
    if (session.empty()) {
        return;
    }
    if (!portalLost_) {
        g_dbus_connection_call(bus_, PortalName, session.c_str(), SessionInterface, "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                               nullptr);
    }
    session.clear();
}

// The order is fixed by the portal: create the session, select devices (`remote` only), select
// sources, then start, which is where the user is asked. `session` is filled in the result only
// when the outcome is granted, and the caller then has to close it.
PortalRequests::Started
PortalRequests::startSession(bool remote, std::optional<std::string> const& token, bool persist) {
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

    // Goes into exactly one selection: SelectDevices for a remote session, SelectSources for a
    // screen-only one.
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
    // Consumes `with`, so a builder passed in must not be used afterwards.
    auto const step = [&](char const* on, char const* method, GVariantBuilder* with) {
        auto response = request(on, method, {g_variant_new_object_path(session->c_str())}, with);
        g_variant_builder_unref(with);
        return response.outcome;
    };

    Outcome outcome = Outcome::granted;
    if (remote) {
        auto* devices = newOptions();
        g_variant_builder_add(devices, "{sv}", "types", g_variant_new_uint32(Keyboard | Pointer));
        restoring(devices);
        outcome = step(RemoteDesktopInterface, "SelectDevices", devices);
    }
    if (outcome == Outcome::granted) {
        auto* sources = newOptions();
        g_variant_builder_add(sources, "{sv}", "types", g_variant_new_uint32(Monitor));
        g_variant_builder_add(sources, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        // A mode the portal does not offer fails the whole selection.
        for (uint32_t const mode : {CursorMetadata, CursorEmbedded}) {
            // Metadata is preferred and only one mode is set: available modes 7 pick 4, modes 3
            // pick 2, and with 1 the option is left out and the portal uses its default.
            if ((cursorModes_ & mode) != 0) {
                g_variant_builder_add(sources, "{sv}", "cursor_mode", g_variant_new_uint32(mode));
                break;
            }
        }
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
    auto answer = request(interface, "Start",
                          {g_variant_new_object_path(session->c_str()), g_variant_new_string("")},
                          startOptions);
    g_variant_builder_unref(startOptions);
    started.outcome = answer.outcome;
    if (answer.outcome == Outcome::granted) {
        started.streams = streamsIn(answer.results.get());
        if (started.streams.empty()) {
            // Nothing to show was chosen: as good as a refusal.
            started.outcome = Outcome::denied;
        } else {
            // "multiple" was set to false above, so the first stream is the one that was chosen.
            started.node = started.streams.front().node;
        }
        uint32_t devices = 0;
        if (g_variant_lookup(answer.results.get(), "devices", "u", &devices)) {
            // Both bits are required: 3 counts as control, while keyboard alone (1) or pointer
            // alone (2) does not.
            started.devices = (devices & (Keyboard | Pointer)) == (Keyboard | Pointer);
        }
        started.token = stringIn(answer.results.get(), "restore_token");
    }
    // Also covers the granted answer without streams, whose session is open on the portal's side
    // although the outcome was changed to denied.
    if (started.outcome != Outcome::granted) {
        closeSession(started.session);
    }
    return started;
}
