/*
 * Turns the environment listing of a service manager into a map of just the session variables
 * named in GraphicalSession::variables. The text overload of sessionVariables walks the lines,
 * drops unwanted names before any decoding, and passes the rest to value, which returns plain text
 * as it is and sends the inside of $'…' through unescaped. The helpers there consume a string_view
 * from the front, so each escape leaves the view at the next unread character. The vector overload
 * skips decoding because its entries hold raw values. No state is kept between calls.
 */
#include "helper/manager_environment.h"

#include "core/graphical_session.h"

#include <algorithm>

namespace ManagerEnvironment {
namespace {

// The 99 is above every base used here, so a character that is no digit at all and a digit too
// large for the base fail the same test: '8' in base 8 gives -1.
int digitValue(char c, int base) {
    int const value = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 99;
    return value < base ? value : -1;
}

/// Up to `most` digits of `base` from the front of `text`, which they leave.
unsigned long number(std::string_view& text, int base, size_t most) {
    unsigned long value = 0;
    size_t used = 0;
    for (; used < most && used < text.size(); ++used) {
        int const digit = digitValue(text[used], base);
        if (digit < 0) {
            break;
        }
        // Callers ask for at most eight hex digits, 32 bits, so this cannot overflow.
        value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
    }
    text.remove_prefix(used);
    return value;
}

// Expects a code point the caller has already range-checked. The lead byte carries the length and
// the top bits, each further byte six bits: 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, unsigned long code) {
    auto const byte = [&](unsigned long bits) { out.push_back(static_cast<char>(bits)); };
    if (code < 0x80) {
        byte(code);
    } else if (code < 0x800) {
        byte(0xC0 | (code >> 6));
        byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        byte(0xE0 | (code >> 12));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    } else {
        byte(0xF0 | ((code >> 18) & 0x07));
        byte(0x80 | ((code >> 12) & 0x3F));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    }
}

/// The inside of $'…', decoded as bash decodes it; absent at an unescaped
/// quote, which systemd never leaves inside.
std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        char const c = text.front();
        text.remove_prefix(1);
        if (c == '\'') {
            return std::nullopt;
        }
        // A lone backslash at the very end has nothing to escape and is kept as a character.
        if (c != '\\' || text.empty()) {
            out.push_back(c);
            continue;
        }
        char const escape = text.front();
        text.remove_prefix(1);
        switch (escape) {
        case 'a':
            out.push_back('\a');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'e':
        case 'E':
            out.push_back('\x1B');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'v':
            out.push_back('\v');
            break;
        case '\\':
        case '\'':
        case '"':
        case '?':
            out.push_back(escape);
            break;
        case 'c':
            if (text.empty()) {
                return std::nullopt;
            }
            // Keeps the low five bits, so \cA (0x41) gives byte 1.
            out.push_back(static_cast<char>(text.front() & 0x1F));
            text.remove_prefix(1);
            break;
        case 'x':
        case 'u':
        case 'U': {
            size_t const most = escape == 'x' ? 2 : escape == 'u' ? 4 : 8;
            size_t const before = text.size();
            unsigned long const code = number(text, 16, most);
            // An unchanged size means no digit was read; the code alone could not tell that from
            // an escape for zero.
            if (text.size() == before) {
                // No digits: bash keeps the text as it stands.
                out.push_back('\\');
                out.push_back(escape);
            } else if (escape == 'x') {
                out.push_back(static_cast<char>(code));
            } else if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                // Surrogates and numbers past the last code point have no UTF-8 form, so the whole
                // value is refused.
                return std::nullopt;
            } else {
                appendUtf8(out, code);
            }
            break;
        }
        default:
            if (digitValue(escape, 8) >= 0) {
                // \N, \NN or \NNN, a byte: how systemd writes control
                // characters and bytes that are no UTF-8.
                text = std::string_view(text.data() - 1, text.size() + 1);
                // Three octal digits reach 511, so the mask keeps one byte: \303 gives 0xC3, \777
                // gives 0xFF.
                out.push_back(static_cast<char>(number(text, 8, 3) & 0xFF));
            } else {
                out.push_back('\\');
                out.push_back(escape);
            }
        }
    }
    return out;
}

bool wanted(std::string_view name) {
    return std::any_of(GraphicalSession::variables.begin(), GraphicalSession::variables.end(),
                       [&](char const* variable) { return name == variable; });
}

} // namespace

std::optional<std::string> value(std::string_view printed) {
    if (!printed.starts_with("$'")) {
        return std::string(printed);
    }
    // The length test comes first because $' alone also ends with a quote, and size() - 3 would
    // wrap around. The shortest accepted form, $'', decodes to an empty string.
    if (printed.size() < 3 || !printed.ends_with('\'')) {
        return std::nullopt;
    }
    auto decoded = unescaped(printed.substr(2, printed.size() - 3));
    // Checked after decoding, since escapes such as \0 or \x00 can produce the NUL.
    if (!decoded || decoded->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return decoded;
}

Shell::Environment sessionVariables(std::string_view listing) {
    Shell::Environment found;
    // No string streams here: they would bring the C++ locale machinery into
    // the executable, which every probe process then starts up.
    while (!listing.empty()) {
        auto const end = listing.find('\n');
        auto const line = listing.substr(0, end);
        // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        auto const equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        auto const name = line.substr(0, equals);
        if (!wanted(name)) {
            continue;
        }
        if (auto decoded = value(line.substr(equals + 1))) {
            // A later readable line for the same name replaces an earlier one; an unreadable one
            // leaves it in place.
            found[std::string(name)] = std::move(*decoded);
        }
    }
    return found;
}

Shell::Environment sessionVariables(std::vector<std::string> const& entries) {
    Shell::Environment found;
    for (std::string_view const entry : entries) {
        auto const equals = entry.find('=');
        if (equals != std::string_view::npos && wanted(entry.substr(0, equals))) {
            // Only the first equals sign splits, so the value may contain more, and a leading $'
            // stays literal.
            found[std::string(entry.substr(0, equals))] = entry.substr(equals + 1);
        }
    }
    return found;
}

} // namespace ManagerEnvironment
