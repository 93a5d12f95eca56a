// Sentences made from values. Each pattern is whole, so that a translation
// can put the values where its language needs them.

#include "core/texts.h"

#include "core/translation.h"

namespace Texts {

using Translation::format;
using Translation::tr;

std::string windowTitle() {
    return "OrlaVisto";
}

std::string malformedCode() {
    return tr("A glasses code looks like W3HT-9ZNB. Copy it from your account page.");
}

std::string unknownCode(std::string const& serviceHost) {
    // TRANSLATORS: %s is the service's host name, such as orlavisto.com.
    return format(tr("No OrlaVisto account has that code. Sign in at %s and copy the glasses "
                     "code from your account page."),
                  serviceHost.c_str());
}

std::string unreachable(std::string const& serviceHost) {
    // TRANSLATORS: %s is the service's host name, such as orlavisto.com.
    return format(tr("Could not reach %s. Check your internet connection and try again."),
                  serviceHost.c_str());
}

std::string downloadingOf(int64_t megabytesWritten, int64_t megabytesExpected) {
    auto const expected = static_cast<unsigned long>(megabytesExpected);
    // TRANSLATORS: megabytes downloaded so far and in all; the form follows
    // the second number.
    return format(Translation::counted("Downloading (%lld of %lld MB)…",
                                       "Downloading (%lld of %lld MB)…", expected),
                  static_cast<long long>(megabytesWritten),
                  static_cast<long long>(megabytesExpected));
}

std::string helperNotReturned(std::string const& serviceHost) {
    // TRANSLATORS: %s is the service's host name, such as orlavisto.com.
    return format(tr("%s did not return the helper. Try again in a minute."), serviceHost.c_str());
}

std::string linkedButNotStarted() {
    return tr("The code is right, but the helper did not start. Choose Link again.");
}

std::string removed() {
    return tr("OrlaVisto was removed.");
}

} // namespace Texts
