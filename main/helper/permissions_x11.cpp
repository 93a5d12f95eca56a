// On X11 nothing is granted per application: whoever can open the display may
// read it, and the XTEST extension is what moves the pointer and types. So
// "screen" is a 1x1 read of the root window and "input" is XTEST answering.
// libX11 and libXtst are loaded only here, by the short-lived probe process,
// so the helper and the Python it hosts never map them.

#include "helper/permissions.h"

#include "core/graphical_session.h"
#include "core/shell.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace Permissions {
namespace {

template <typename Function> Function symbol(void* library, char const* name) {
    return reinterpret_cast<Function>(::dlsym(library, name));
}

int ignoreXError(Display*, XErrorEvent*) {
    return 0;
}

bool xtestAnswers(Display* display) {
    void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (xtst == nullptr) {
        return false;
    }
    auto const query = symbol<decltype(&XTestQueryExtension)>(xtst, "XTestQueryExtension");
    int event = 0, error = 0, major = 0, minor = 0;
    return query != nullptr && query(display, &event, &error, &major, &minor) != 0;
}

/// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" and something after.
/// ASCII only, whatever the locale: the window runs in the user's.
bool hasScheme(std::string const& url) {
    auto const letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto const colon = url.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == url.size() || !letter(url[0])) {
        return false;
    }
    for (size_t i = 1; i < colon; ++i) {
        char const c = url[i];
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

} // namespace

State current() {
    // Without a display name Xlib has nothing to open; skip loading it at all.
    char const* displayName = std::getenv("DISPLAY");
    if (GraphicalSession::wayland() || displayName == nullptr || *displayName == '\0') {
        return {};
    }
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) {
        return {};
    }
    auto const setErrorHandler = symbol<decltype(&XSetErrorHandler)>(x11, "XSetErrorHandler");
    auto const openDisplay = symbol<decltype(&XOpenDisplay)>(x11, "XOpenDisplay");
    auto const closeDisplay = symbol<decltype(&XCloseDisplay)>(x11, "XCloseDisplay");
    auto const defaultRoot = symbol<decltype(&XDefaultRootWindow)>(x11, "XDefaultRootWindow");
    auto const getImage = symbol<decltype(&XGetImage)>(x11, "XGetImage");
    auto const queryExtension = symbol<decltype(&XQueryExtension)>(x11, "XQueryExtension");
    if (!setErrorHandler || !openDisplay || !closeDisplay || !defaultRoot || !getImage ||
        !queryExtension) {
        return {};
    }

    // Xlib writes authorization complaints to stderr, which is our caller's pipe.
    int const devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, STDERR_FILENO);
        ::close(devNull);
    }
    // A refused request must come back as NULL, not end the process.
    setErrorHandler(ignoreXError);
    Display* display = openDisplay(nullptr);
    if (display == nullptr) {
        return {};
    }
    State state;
    if (XImage* image = getImage(display, defaultRoot(display), 0, 0, 1, 1, AllPlanes, ZPixmap)) {
        state.screen = true;
        XDestroyImage(image);
    }
    int opcode = 0, event = 0, error = 0;
    state.input =
        queryExtension(display, "XTEST", &opcode, &event, &error) != 0 && xtestAnswers(display);
    closeDisplay(display);
    return state;
}

// X11 has no settings page for these: there is nothing to grant.
void openScreenSettings() {}
void openInputSettings() {}

void open(std::string const& url) {
    // Only "scheme:..." reaches xdg-open, so a text can never pass as an option.
    if (!hasScheme(url)) {
        return;
    }
    // xdg-open may wait for the browser it starts; the caller must not.
    std::thread([url] { Shell::run("/usr/bin/xdg-open", {url}); }).detach();
}

} // namespace Permissions
