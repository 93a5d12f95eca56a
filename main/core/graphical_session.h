#pragma once

#include <array>

/// The variables that tell a program which desktop session to show itself in.
namespace GraphicalSession {

inline constexpr std::array<char const*, 4> variables{"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                                      "XDG_SESSION_TYPE"};

/// Whether this process runs in a Wayland session, where other programs'
/// windows and input are out of reach. An empty WAYLAND_DISPLAY names no
/// compositor, so it does not count.
bool wayland();
/// The same for a session's XDG_SESSION_TYPE and WAYLAND_DISPLAY (null when unset).
bool wayland(char const* type, char const* display);

/// Whether the login screen offers an Xorg session: one is installed when
/// `sessions` (the display managers' folder of X sessions) lists any.
bool xorgOffered(char const* sessions = "/usr/share/xsessions");

} // namespace GraphicalSession
