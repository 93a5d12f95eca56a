// The Linux sentences: "computer" for the machine, and permission advice for
// a desktop that grants nothing per application. An X session lets every
// program of the user read the screen; what keeps the helper out is an X
// server without the XTEST extension (no pointer and keys), or a display the
// helper has not been told of yet (the desktop exports it to the service
// manager some time after the login, and a few never do until the next one).
// A Wayland session grants through its portal, whose answer the rows follow.

#include "core/texts.h"

#include "core/graphical_session.h"
#include "core/translation.h"

namespace Texts {
namespace {

using Translation::sentences;
using Translation::tr;

// TRANSLATORS: use the words of the desktop's login screen for logging out
// and for a session (GNOME offers "GNOME on Xorg" there).
char const* chooseXorg() {
    return tr("Log out, then choose a session on Xorg at the login screen. The helper picks it up "
              "by itself.");
}

} // namespace

std::string heading() {
    return tr("Set up OrlaVisto on this computer");
}

std::string subheading() {
    return tr("This lets your glasses show and control this computer. It takes about two "
              "minutes.");
}

std::string installed() {
    return tr("Installed in your home folder. Nothing else on this computer was changed.");
}

std::string linked() {
    return tr("This computer is linked to your account.");
}

std::string screenPurpose() {
    return tr("So your glasses can show this computer's screen.");
}

std::string ready() {
    // TRANSLATORS: "Connect" is the button of OrlaVisto on the glasses; use
    // the word the glasses show in this language.
    return tr("Ready. On your glasses, open OrlaVisto and choose Connect. The helper starts by "
              "itself whenever this computer is on.");
}

std::string removeQuestion() {
    return tr("Remove OrlaVisto from this computer?");
}

std::string removeExplanation() {
    return tr("This stops the helper and deletes it from this computer. Your OrlaVisto account "
              "and your glasses are not changed.");
}

Advice screenNeeded() {
    // On Wayland the rows follow the portal's report; a report without one
    // comes from a helper that has not reported yet, which waits like one
    // that has not found its X display.
    return {tr("The helper is waiting for this computer's display. If this does not change "
               "within a minute, log out and log in again."),
            std::nullopt};
}

Advice inputNeeded(bool screenReadable) {
    if (!screenReadable || GraphicalSession::wayland()) {
        return {tr("Optional. Checked as soon as the helper can reach the display."), std::nullopt};
    }
    // TRANSLATORS: XTEST is the name of an X server extension; keep it.
    return {tr("Optional. This computer's display does not let other apps move the pointer and "
               "type (it has no XTEST extension), so your glasses can show the screen but not "
               "control it."),
            std::nullopt};
}

std::string portalUnsupported(bool xorgOffered) {
    if (xorgOffered) {
        return sentences(portalNoSharing(), chooseXorg());
    }
    return portalNoSharing();
}

std::string screenMissing() {
    return tr("The helper is waiting for this computer's display…");
}

} // namespace Texts
