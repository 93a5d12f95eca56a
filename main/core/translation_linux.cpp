// glibc's own gettext: nothing to link beyond the C library.

#include "core/translation.h"

#include "core/bundle.h"

#include <clocale>
#include <libintl.h>
#include <string_view>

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

bool rightToLeft() {
    // The empty message id gives the header of the catalogue in use, which
    // names its language; without a catalogue it stays empty.
    std::string_view const header = ::dgettext(Domain, "");
    constexpr std::string_view Field = "\nLanguage: ";
    auto const at = header.find(Field);
    if (at == std::string_view::npos) {
        return false;
    }
    auto const rest = header.substr(at + Field.size());
    auto const language = rest.substr(0, rest.find_first_of("_@.\n"));
    for (std::string_view const written :
         {"ar", "ckb", "dv", "fa", "he", "ps", "sd", "ug", "ur", "yi"}) {
        if (language == written) {
            return true;
        }
    }
    return false;
}

char const* tr(char const* english) {
    return ::dgettext(Domain, english);
}

char const* counted(char const* one, char const* many, unsigned long count) {
    return ::dngettext(Domain, one, many, count);
}

} // namespace Translation
