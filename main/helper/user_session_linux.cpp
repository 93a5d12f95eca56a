#include "helper/user_session.h"

#include "core/graphical_session.h"

#include <algorithm>
#include <sstream>

namespace UserSession {

std::optional<Shell::Environment> variables() {
    auto const result = Shell::run("/usr/bin/systemctl", {"--user", "show-environment"});
    if (result.status != 0) {
        return std::nullopt;
    }
    Shell::Environment found;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        auto const equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        auto const name = line.substr(0, equals);
        auto const value = line.substr(equals + 1);
        bool const wanted =
            std::any_of(GraphicalSession::variables.begin(), GraphicalSession::variables.end(),
                        [&](char const* variable) { return name == variable; });
        // systemctl quotes a value with unusual characters as $'...'; no
        // display name or cookie path of a desktop looks like that.
        if (wanted && !value.starts_with("$'")) {
            found[name] = value;
        }
    }
    return found;
}

} // namespace UserSession
