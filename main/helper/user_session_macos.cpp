#include "helper/user_session.h"

namespace UserSession {

// launchd runs the job inside the user's graphical session from the start.
std::optional<Shell::Environment> variablesFrom(Sources const&) {
    return std::nullopt;
}

std::optional<Shell::Environment> variables() {
    return variablesFrom({});
}

} // namespace UserSession
