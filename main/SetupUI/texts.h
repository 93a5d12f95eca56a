#pragma once

#include <string>

/// Sentences the setup shows in more than one place (the installer and the
/// link step both say when the service cannot be reached).
namespace Texts {

/// What the user calls this machine: "Mac" on macOS, "computer" elsewhere.
/// The one place where the word changes.
char const* machine();

std::string malformedCode();
std::string unknownCode(std::string const& serviceHost);
std::string unreachable(std::string const& serviceHost);
std::string linkedButNotStarted();
std::string removed();

} // namespace Texts
