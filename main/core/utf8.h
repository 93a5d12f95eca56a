#pragma once

#include <string>
#include <string_view>

namespace Utf8 {

/// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one
/// replacement per maximal invalid subpart, as decoders on the web do.
std::string repaired(std::string_view bytes);

/// Whether `bytes` is well-formed UTF-8.
bool valid(std::string_view bytes);

} // namespace Utf8
