#pragma once

#include <functional>
#include <gio/gio.h>
#include <string>

/// The desktop's session bus, reached without trusting it to answer.
namespace SessionBus {

/// A connection to the bus at `address`, made asynchronously on the calling
/// thread's default context, `context`, which this iterates meanwhile. Given
/// up after `deadlineMs`, or as soon as `stop` holds (checked at each
/// wake-up of the context): a socket that accepts and never answers holds
/// the caller only that long. Null when not connected; `why` then says why.
GDBusConnection* connect(std::string const& address, GMainContext* context, unsigned deadlineMs,
                         std::function<bool()> const& stop, std::string& why);

} // namespace SessionBus
