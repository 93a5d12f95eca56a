// The Linux words: "computer" for the machine, and permission advice for a
// desktop that grants nothing per application. An X session lets every
// program of the user read the screen; what keeps the helper out is a
// Wayland session (no screen, no pointer for other programs) or an X server
// without the XTEST extension (no pointer and keys).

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
    return {std::string("The helper cannot read this computer's screen. ") + ChooseXorg,
            std::nullopt};
}

Advice inputNeeded() {
    if (GraphicalSession::wayland()) {
        return {std::string("Optional. This desktop session keeps the pointer and keys from "
                            "other apps. ") +
                    ChooseXorg,
                std::nullopt};
    }
    return {"Optional. This computer's display does not let other apps move the pointer and type "
            "(it has no XTEST extension), so your glasses can show the screen but not control it.",
            std::nullopt};
}

std::string screenMissing() {
    return "One more step: log out and choose a session on Xorg at the login screen.";
}

} // namespace Texts
