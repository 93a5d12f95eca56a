#pragma once

#include "desktop/desktop_module.h"

#include <string>

/// The supervisor's side of the desktop module: loaded on first use, so that a
/// supervisor on an X11 session, or one that was never asked to share, maps
/// none of GIO and PipeWire. Until it is loaded the answers are those of
/// nothing granted.
namespace ScreenAccess {

/// Whether the user granted sharing before: then the supervisor starts the
/// module at once, so that the grant comes back without a question.
bool granted();

/// Loads the module if needed and starts its portal session on `busAddress`,
/// without waiting for the bus; false when it cannot be loaded.
/// `changed` is called on the module's thread whenever grant() changed.
bool start(std::string const& busAddress, void (*changed)());

/// Whether start() loaded the module.
bool loaded();

/// Opens the desktop's question unless one is open. Without a started
/// module the question is over at once: grant() counts it, unavailable.
void ask();

DesktopModule::Grant grant();

/// A new agent channel; its fd is -1 when there is none.
DesktopModule::Channel agentChannel();

/// The agent child given `channel` ended.
void agentEnded(uint32_t channel);

/// At removal: takes back from the desktop's permission store what the
/// grant file let it remember (the portal's restore tokens), before the file
/// goes. Loads the module only when there is a grant file. False when the
/// store could not be reached.
bool forget(std::string const& busAddress);

/// The desktop's session bus: the one named in `address` (the session's
/// DBUS_SESSION_BUS_ADDRESS) when given, else the user's bus in the runtime
/// folder.
std::string busAddress(std::string const& address);

} // namespace ScreenAccess
