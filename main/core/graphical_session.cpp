#include "core/graphical_session.h"

#include <cstdlib>
#include <cstring>

namespace GraphicalSession {

bool wayland() {
    char const* type = std::getenv("XDG_SESSION_TYPE");
    char const* display = std::getenv("WAYLAND_DISPLAY");
    return (type != nullptr && std::strcmp(type, "wayland") == 0) ||
           (display != nullptr && *display != '\0');
}

} // namespace GraphicalSession
