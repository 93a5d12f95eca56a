// The macOS sentences: "Mac", and the privacy panes that grant a permission.

#include "core/texts.h"

#include "core/translation.h"

namespace Texts {

using Translation::tr;

// tr hands its argument back unchanged on this platform, so these sentences read in English
// whatever the user's language.
std::string heading() {
    return tr("Set up OrlaVisto on this Mac");
}

std::string subheading() {
    return tr("This lets your glasses show and control this Mac. It takes about two minutes.");
}

std::string installed() {
    return tr("Installed in your home folder. Nothing else on this Mac was changed.");
}

std::string linked() {
    return tr("This Mac is linked to your account.");
}

std::string screenPurpose() {
    return tr("So your glasses can show this Mac's screen.");
}

std::string ready() {
    return tr("Ready. On your glasses, open OrlaVisto and choose Connect. The helper starts by "
              "itself whenever this Mac is on.");
}

std::string removeQuestion() {
    return tr("Remove OrlaVisto from this Mac?");
}

std::string removeExplanation() {
    return tr("This stops the helper and deletes it from this Mac. Your OrlaVisto account and "
              "your glasses are not changed.");
}

// The sentence quotes the label given as the second value, so the two must change together.
Advice screenNeeded() {
    return {tr("Choose Open Settings and switch on OrlaVisto in the list. The helper picks it up "
               "within a few seconds."),
            tr("Open Settings")};
}

// The flag is ignored: unlike on Linux, the advice is the same whether or not the screen can be
// read yet, and it comes with a label.
Advice inputNeeded(bool) {
    return {tr("Optional. Switch on OrlaVisto in the list to move the pointer and type from your "
               "glasses."),
            tr("Open Settings")};
}

// The flag is ignored too, as there is no Xorg session to suggest; the shared sentence is returned
// alone.
std::string portalUnsupported(bool) {
    // A Mac has no desktop portal; the drawing rule never gets here.
    return portalNoSharing();
}

// Names the permission itself, where the Linux sentence only says that the helper is waiting.
std::string screenMissing() {
    return tr("One more step: allow Screen Recording.");
}

} // namespace Texts
