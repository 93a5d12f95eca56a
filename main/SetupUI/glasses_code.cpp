#include "SetupUI/glasses_code.h"

#include <regex>

namespace GlassesCode {
namespace {

/// Length of the Unicode white-space character that starts at `i`, or 0.
size_t whiteSpaceAt(std::string const& text, size_t i) {
    auto const byte = [&](size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
    };
    unsigned char const c = byte(i);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        return 1;
    }
    if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) {
        return 2; // NEL, no-break space
    }
    if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) {
        return 3; // ogham space mark
    }
    if (c == 0xE2 && byte(i + 1) == 0x80 &&
        ((byte(i + 2) >= 0x80 && byte(i + 2) <= 0x8A) || byte(i + 2) == 0xA8 ||
         byte(i + 2) == 0xA9 || byte(i + 2) == 0xAF)) {
        return 3; // en quad ... hair space, line and paragraph separators, narrow no-break space
    }
    if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) {
        return 3; // medium mathematical space
    }
    if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) {
        return 3; // ideographic space
    }
    return 0;
}

} // namespace

std::optional<std::string> normalised(std::string const& typed) {
    std::string code;
    for (size_t i = 0; i < typed.size();) {
        if (size_t const skip = whiteSpaceAt(typed, i)) {
            i += skip;
            continue;
        }
        char const c = typed[i++];
        code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (code.size() == 8 && code.find('-') == std::string::npos) {
        code = code.substr(0, 4) + "-" + code.substr(4);
    }
    static std::regex const Pattern("^[A-Z0-9]{4}-[A-Z0-9]{4}$");
    if (!std::regex_match(code, Pattern)) {
        return std::nullopt;
    }
    return code;
}

} // namespace GlassesCode
