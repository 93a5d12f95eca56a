#pragma once

#include "core/files.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace Fuzz {

/// A home folder of its own for this fuzzing process, set before any code
/// asks Paths for it (Paths fixes its values at first use).
inline std::string const& home() {
    static std::string const value = [] {
        std::string pattern = "/tmp/ov-fuzz-XXXXXX";
        std::string folder = ::mkdtemp(pattern.data());
        ::setenv("HOME", folder.c_str(), 1);
        return folder;
    }();
    return value;
}

inline std::string bytes(uint8_t const* data, size_t size) {
    return std::string(reinterpret_cast<char const*>(data), size);
}

/// The input as the content of `path`, for parsers that read files.
inline void place(std::string const& path, uint8_t const* data, size_t size) {
    Files::replace(path, bytes(data, size), 0755);
}

} // namespace Fuzz
