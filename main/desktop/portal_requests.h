#pragma once

#include "desktop/grant_policy.h"
#include "desktop/pointer_map.h"
#include "desktop/portal_dbus.h"

#include <atomic>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

/// The portal's calls, made on the session's thread. Every call that shows
/// (or may show) the desktop's question answers through a Request object's
/// Response signal; the signal is subscribed before the call, on a handle
/// path built from our own token, so that a fast answer cannot be missed. A
/// Response is awaited by iterating the thread's context, so the name watch
/// and the sessions' Closed signals are still seen while a question is open.
class PortalRequests {
  public:
    /// `stopping` and `portalLost` end any wait for a Response.
    PortalRequests(GMainContext* context, std::atomic<bool> const& stopping, bool const& portalLost)
        : context_(context), stopping_(stopping), portalLost_(portalLost) {}

    /// The connection the calls go out on, once connected; null after.
    void attach(GDBusConnection* bus);

    /// A started portal session, as far as we use it.
    struct Started {
        GrantPolicy::Outcome outcome = GrantPolicy::Outcome::failed;
        std::string session;
        uint32_t node = 0; ///< the first stream's
        std::vector<PointerMap::Stream> streams;
        bool devices = false; ///< pointer and keyboard both granted
        std::optional<std::string> token;
    };

    /// ScreenCast's AvailableCursorModes: the pointer is asked beside the
    /// pixels where offered, else in them; left to the portal (which hides
    /// it) where neither is.
    void offerCursorModes(uint32_t available) { cursorModes_ = available; }

    /// CreateSession, the selections and Start. `remote`: a RemoteDesktop
    /// session with pointer and keyboard and a screen source; otherwise a
    /// ScreenCast session. `token` restores; `persist` asks for one.
    Started startSession(bool remote, std::optional<std::string> const& token, bool persist);

    /// A synchronous call; the reply, or the D-Bus error's name.
    PortalDbus::Variant call(char const* interface, char const* method, GVariant* parameters,
                             GVariantType const* reply, std::string* errorName = nullptr,
                             char const* path = PortalDbus::DesktopPath);

    /// Closes the portal's session, unless the portal went away, and
    /// forgets it.
    void closeSession(std::string& session);

  private:
    /// A call that answers through a Request: its code and results.
    struct Response {
        GrantPolicy::Outcome outcome = GrantPolicy::Outcome::failed;
        PortalDbus::Variant results;
    };

    std::string nextToken();
    /// Iterates the context until `done` holds, the portal went away or we stop.
    bool waitFor(std::function<bool()> const& done);
    static void onResponse(GDBusConnection*, char const*, char const*, char const*, char const*,
                           GVariant* parameters, gpointer slot);
    /// `options` is a builder of a{sv} to which the handle token is added;
    /// `leading` the arguments before it (a tuple's first members).
    Response request(char const* interface, char const* method,
                     std::initializer_list<GVariant*> leading, GVariantBuilder* options);
    static GVariantBuilder* newOptions();
    /// The streams of a Start answer; a property that is absent or of
    /// another type stays unknown.
    static std::vector<PointerMap::Stream> streamsIn(GVariant* results);

    GMainContext* context_;
    std::atomic<bool> const& stopping_;
    bool const& portalLost_;
    GDBusConnection* bus_ = nullptr;
    std::string sender_; ///< our unique name as request paths spell it
    unsigned counter_ = 0;
    uint32_t cursorModes_ = 0;
};
