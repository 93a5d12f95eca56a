/*
 * Fills values into translated patterns, joins sentences, and translates a Text at the moment it
 * is called.
 */
#include "core/translation.h"

#include "core/texts.h"

#include <cstdarg>
#include <cstdio>

namespace Translation {

std::string format(char const* pattern, ...) {
    std::va_list arguments;
    va_start(arguments, pattern);
    std::va_list again;
    // Measuring uses up the first list, so the writing pass needs its own copy.
    va_copy(again, arguments);
    int const size = std::vsnprintf(nullptr, 0, pattern, arguments);
    va_end(arguments);
    std::string text;
    if (size > 0) {
        // One byte more for the terminator: "%d" with 42 measures 2, takes 3, and is cut back to
        // 2.
        text.resize(static_cast<size_t>(size) + 1);
        std::vsnprintf(text.data(), text.size(), pattern, again);
        text.resize(static_cast<size_t>(size));
    }
    va_end(again);
    return text;
}

std::string sentences(char const* first, char const* second) {
    return std::string(first) + " " + second;
}

} // namespace Translation

namespace Texts {

char const* Text::operator()() const {
    return Translation::tr(english);
}

} // namespace Texts
