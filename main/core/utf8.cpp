/*
 * Walks the bytes once, copying well-formed sequences and putting one replacement in place of each
 * broken one. sequenceAt judges a single position, repaired acts on its answer and moves on, and
 * valid compares the result with the input.
 */
#include "core/utf8.h"

namespace Utf8 {
namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

/// Length of the valid sequence that starts at `i`, or the length of the
/// invalid prefix to replace (at least 1), with `valid` telling which.
size_t sequenceAt(std::string_view bytes, size_t i, bool& valid) {
    // Where char is signed, bytes from 0x80 up would compare as negative without the cast.
    auto const byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char const lead = byte(i);
    valid = true;
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        // A stray continuation byte, C0, C1, or F5 and above starts no sequence.
        valid = false;
        return 1;
    }
    for (size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) {
            // Cut off by the end: a final E2 82 returns 2 and becomes one replacement.
            valid = false;
            return k;
        }
        unsigned char const next = byte(i + k);
        bool const inRange =
            k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!inRange) {
            // The offending byte is not counted, since it may start a sequence: E2 41 gives a
            // replacement, then "A".
            valid = false;
            return k;
        }
    }
    return length;
}

} // namespace

std::string repaired(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        bool valid = false;
        const size_t length = sequenceAt(bytes, i, valid);
        if (valid) {
            out.append(bytes.substr(i, length));
        } else {
            out.append(Replacement);
        }
        i += length;
    }
    return out;
}

bool valid(std::string_view bytes) {
    // A U+FFFD already in the input is copied as it is, so it still counts as valid.
    return repaired(bytes) == bytes;
}

} // namespace Utf8
