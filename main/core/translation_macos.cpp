// The macOS front end localises through the bundle's own resources; the
// shared core stays in English there until it does.

#include "core/translation.h"

namespace Translation {

void useUserLanguage() {}

bool rightToLeft() {
    return false;
}

char const* tr(char const* english) {
    return english;
}

char const* counted(char const* one, char const* many, unsigned long count) {
    return count == 1 ? one : many;
}

} // namespace Translation
