#include "core/graphical_session.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string_view>

namespace GraphicalSession {

bool wayland(char const* type, char const* display) {
    // A session type, where the login says one, is the word for it: a user
    // manager that outlived a Wayland login may still hold its display name.
    if (type != nullptr && *type != '\0') {
        return std::strcmp(type, "wayland") == 0;
    }
    return display != nullptr && *display != '\0';
}

bool wayland() {
    return wayland(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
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
