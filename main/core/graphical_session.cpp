#include "core/graphical_session.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string_view>

namespace GraphicalSession {

bool wayland() {
    char const* type = std::getenv("XDG_SESSION_TYPE");
    char const* display = std::getenv("WAYLAND_DISPLAY");
    return (type != nullptr && std::strcmp(type, "wayland") == 0) ||
           (display != nullptr && *display != '\0');
}

bool xorgOffered(char const* sessions) {
    // Plain directory reading: std::filesystem would bring the locale
    // machinery into the executable.
    DIR* folder = ::opendir(sessions);
    if (folder == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent const* entry = ::readdir(folder)) {
        std::string_view const name = entry->d_name;
        if (name.size() > 8 && name.ends_with(".desktop")) {
            found = true;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

} // namespace GraphicalSession
