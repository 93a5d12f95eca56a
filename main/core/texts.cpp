#include "core/texts.h"

namespace Texts {
namespace {

std::string withMachine(char const* before, char const* after) {
    return std::string(before) + machine() + after;
}

} // namespace

std::string windowTitle() {
    return "OrlaVisto";
}

std::string heading() {
    return withMachine("Set up OrlaVisto on this ", "");
}

std::string subheading() {
    return withMachine("This lets your glasses show and control this ",
                       ". It takes about two minutes.");
}

std::string installed() {
    return withMachine("Installed in your home folder. Nothing else on this ", " was changed.");
}

std::string linked() {
    return withMachine("This ", " is linked to your account.");
}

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

std::string downloadingOf(int64_t megabytesWritten, int64_t megabytesExpected) {
    return "Downloading (" + std::to_string(megabytesWritten) + " of " +
           std::to_string(megabytesExpected) + " MB)…";
}

std::string helperNotReturned(std::string const& serviceHost) {
    return serviceHost + " did not return the helper. Try again in a minute.";
}

std::string linkedButNotStarted() {
    return "The code is right, but the helper did not start. Choose Link again.";
}

std::string screenPurpose() {
    return withMachine("So your glasses can show this ", "'s screen.");
}

std::string ready() {
    return withMachine("Ready. On your glasses, open OrlaVisto and choose Connect. The helper "
                       "starts by itself whenever this ",
                       " is on.");
}

std::string removeQuestion() {
    return withMachine("Remove OrlaVisto from this ", "?");
}

std::string removeExplanation() {
    return withMachine("This stops the helper and deletes it from this ",
                       ". Your OrlaVisto account and your glasses are not changed.");
}

std::string removed() {
    return "OrlaVisto was removed.";
}

} // namespace Texts
