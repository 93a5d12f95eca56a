// glibc's own gettext: nothing to link beyond the C library.

#include "core/translation.h"

#include "core/bundle.h"

#include <clocale>
#include <libintl.h>

namespace Translation {
namespace {

constexpr char const* Domain = "orlavisto";

} // namespace

void useUserLanguage() {
    // Messages and the character set only: numbers in files keep their
    // point whatever the user's region writes. (The window's toolkit takes
    // the whole locale anyway.) Under the plain "C" locale glibc ignores
    // LANGUAGE, so a user without a locale reads English.
    std::setlocale(LC_MESSAGES, "");
    std::setlocale(LC_CTYPE, "");
    ::bindtextdomain(Domain, (Bundle::path() + "/Contents/Resources/locale").c_str());
    // GTK and the texts around a translation are UTF-8, whatever the
    // locale's own character set.
    ::bind_textdomain_codeset(Domain, "UTF-8");
}

char const* tr(char const* english) {
    return ::dgettext(Domain, english);
}

char const* counted(char const* one, char const* many, unsigned long count) {
    return ::dngettext(Domain, one, many, count);
}

} // namespace Translation
