#include "core/graphical_session.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace GraphicalSession {

bool wayland() {
    char const* type = std::getenv("XDG_SESSION_TYPE");
    char const* display = std::getenv("WAYLAND_DISPLAY");
    return (type != nullptr && std::strcmp(type, "wayland") == 0) ||
           (display != nullptr && *display != '\0');
}

bool xorgOffered(char const* sessions) {
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(sessions, error)) {
        if (entry.path().extension() == ".desktop") {
            return true;
        }
    }
    return false;
}

} // namespace GraphicalSession
