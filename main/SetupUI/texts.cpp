/*
 * Supplies the setup's user-facing sentences as ready strings; those that name the service splice
 * in the host exactly as the caller passes it.
 */
#include "SetupUI/texts.h"

namespace Texts {

char const* machine() {
#ifdef __APPLE__
    return "Mac";
#else
    return "computer";
#endif
}

// The sample shows the accepted look: two groups of four joined by a hyphen.
std::string malformedCode() {
    return "A glasses code looks like W3HT-9ZNB. Copy it from your account page.";
}

std::string unknownCode(std::string const& serviceHost) {
    return "No OrlaVisto account has that code. Sign in at " + serviceHost +
           " and copy the glasses code from your account page.";
}

std::string unreachable(std::string const& serviceHost) {
    return "Could not reach " + serviceHost + ". Check your internet connection and try again.";
}

std::string linkedButNotStarted() {
    return "The code is right, but the helper did not start. Choose Link again.";
}

std::string removed() {
    return "OrlaVisto was removed.";
}

} // namespace Texts
