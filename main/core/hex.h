#pragma once

#include <cstddef>
#include <string>

namespace Hex {

/// Two lowercase hexadecimal digits per byte, as digests are written.
inline std::string lower(unsigned char const* bytes, size_t count) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += Digits[bytes[i] >> 4];
        text += Digits[bytes[i] & 0xF];
    }
    return text;
}

} // namespace Hex
