#include "helper/user_session.h"

#include "core/graphical_session.h"

#include <algorithm>
#include <string_view>

namespace UserSession {

std::optional<Shell::Environment> variables() {
    auto const result = Shell::run("/usr/bin/systemctl", {"--user", "show-environment"});
    if (result.status != 0) {
        return std::nullopt;
    }
    Shell::Environment found;
    // No string streams here: they would bring the C++ locale machinery into
    // the executable, which every probe process then starts up.
    std::string_view rest = result.output;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto const line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        auto const equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string const name(line.substr(0, equals));
        std::string const value(line.substr(equals + 1));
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
