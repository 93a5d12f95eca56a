#pragma once

#include <optional>
#include <string>

namespace GlassesCode {

/// The typed text in upper case without any white space, with the hyphen
/// added to eight bare characters; absent unless it then reads XXXX-XXXX
/// in A-Z and 0-9.
std::optional<std::string> normalised(std::string const& typed);

} // namespace GlassesCode
