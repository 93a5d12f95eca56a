// The Linux words: "computer" for the machine, and permission advice for a
// desktop that grants nothing per application. An X session lets every
// program of the user read the screen; what keeps the helper out is a
// Wayland session (no screen, no pointer for other programs), an X server
// without the XTEST extension (no pointer and keys), or a display the helper
// has not been told of yet (the desktop exports it to the service manager
// some time after the login, and a few never do until the next one).

#include "core/texts.h"

#include "core/graphical_session.h"

namespace Texts {
namespace {

constexpr char const* ChooseXorg =
    "Log out, then choose a session on Xorg at the login screen. The helper picks it up by "
    "itself.";

} // namespace

char const* machine() {
    return "computer";
}

Advice screenNeeded() {
    if (GraphicalSession::wayland()) {
        return {std::string("This desktop session keeps the screen from other apps. ") + ChooseXorg,
                std::nullopt};
    }
    return {"The helper is waiting for this computer's display. If this does not change within a "
            "minute, log out and log in again.",
            std::nullopt};
}

Advice inputNeeded(bool screenReadable) {
    if (GraphicalSession::wayland()) {
        return {std::string("Optional. This desktop session keeps the pointer and keys from "
                            "other apps. ") +
                    ChooseXorg,
                std::nullopt};
    }
    if (!screenReadable) {
        return {"Optional. Checked as soon as the helper can reach the display.", std::nullopt};
    }
    return {"Optional. This computer's display does not let other apps move the pointer and type "
            "(it has no XTEST extension), so your glasses can show the screen but not control it.",
            std::nullopt};
}

std::string screenMissing() {
    if (GraphicalSession::wayland()) {
        return "One more step: log out and choose a session on Xorg at the login screen.";
    }
    return "The helper is waiting for this computer's display…";
}

} // namespace Texts
