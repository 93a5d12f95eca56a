// The one symbol libOrlaVistoDesktop exports: the supervisor's single portal
// session, made on the first start() and kept for the process's life.

#include "desktop/desktop_module.h"
#include "desktop/grant_store.h"
#include "desktop/permission_store.h"
#include "desktop/portal_session.h"

#include <mutex>

namespace {

// Guards the `session` pointer. The other entry points copy it through current() and call the
// object after unlocking, which works because the object is never deleted; start() alone keeps the
// lock during its call.
std::mutex made;
PortalSession* session = nullptr;

PortalSession* current() {
    std::lock_guard guard(made);
    return session;
}

// `config` counts only while no session exists: a later call leaves its address, files and
// callback unread and just calls start() on the same session again.
bool start(DesktopModule::Config const* config) {
    std::lock_guard guard(made);
    if (session == nullptr) {
        // Copied out of `config` so that the lambda, which lives as long as the session, holds the
        // function pointer and not the caller's struct.
        auto const changed = config->changed;
        // Never destroyed: the supervisor holds the grant until it ends.
        session =
            new PortalSession({config->busAddress, config->grantFile, config->loginMark, [changed] {
                                   if (changed != nullptr) {
                                       changed();
                                   }
                               }});
    }
    return session->start();
}

void ask() {
    if (auto* running = current()) {
        running->ask();
    }
}

DesktopModule::Grant grant() {
    auto* running = current();
    return running != nullptr ? running->grant() : DesktopModule::Grant{};
}

DesktopModule::Channel agentChannel() {
    auto* running = current();
    return running != nullptr ? running->agentChannel() : DesktopModule::Channel{};
}

void agentEnded(uint32_t channel) {
    if (auto* running = current()) {
        running->agentEnded(channel);
    }
}

// Works from the grant file alone, without the session or its lock, so it also runs before any
// start(). No stored grant, or one without tokens, gives an empty list, which
// PermissionStore::forget() answers with true.
bool forget(char const* busAddress, char const* grantFile) {
    auto const stored = GrantStore::read(grantFile);
    std::vector<std::string> tokens;
    for (auto const& token : {stored ? stored->restoreToken : std::nullopt,
                              stored ? stored->screenToken : std::nullopt}) {
        if (token) {
            tokens.push_back(*token);
        }
    }
    return PermissionStore::forget(busAddress, tokens);
}

} // namespace

extern "C" __attribute__((visibility("default")))
DesktopModule::Operations const orlavisto_desktop_operations{OV_VERSION,   start,  ask,       grant,
                                                             agentChannel, forget, agentEnded};
