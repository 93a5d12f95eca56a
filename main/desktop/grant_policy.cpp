#include "desktop/grant_policy.h"

namespace GrantPolicy {
namespace {

std::optional<std::string> GrantStore::Grant::*slotOf(Kind kind) {
    return kind == Kind::both ? &GrantStore::Grant::restoreToken : &GrantStore::Grant::screenToken;
}

bool refused(Outcome outcome) {
    return outcome == Outcome::cancelled || outcome == Outcome::denied;
}

} // namespace

Outcome outcomeOfCode(uint32_t code) {
    switch (code) {
    case 0:
        return Outcome::granted;
    case 1:
        return Outcome::cancelled;
    case 2:
        return Outcome::interrupted;
    default:
        return Outcome::failed;
    }
}

DesktopModule::Answer answerFor(Outcome outcome) {
    switch (outcome) {
    case Outcome::granted:
        return DesktopModule::Answer::granted;
    case Outcome::cancelled:
        return DesktopModule::Answer::cancelled;
    case Outcome::denied:
        return DesktopModule::Answer::denied;
    case Outcome::interrupted:
        return DesktopModule::Answer::interrupted;
    case Outcome::gone:
        return DesktopModule::Answer::unavailable;
    case Outcome::rejectedToken:
    case Outcome::failed:
        break;
    }
    return DesktopModule::Answer::failed;
}

bool persists(Kind kind, Portal portal) {
    switch (kind) {
    case Kind::screen:
        return portal.screenCast >= 4;
    case Kind::both:
        return portal.remoteDesktop >= 2;
    case Kind::control:
        // RemoteDesktop 1: "Remote desktop sessions cannot persist".
        break;
    }
    return false;
}

std::optional<std::string> tokenFor(Kind kind, Portal portal, GrantStore::Grant const& stored) {
    return persists(kind, portal) ? stored.*slotOf(kind) : std::nullopt;
}

std::vector<Step> plan(Occasion occasion, Portal portal, GrantStore::Grant const& stored,
                       bool askedThisLogin, Held held) {
    bool const remembersControl = portal.remoteDesktop >= 2;
    if (occasion == Occasion::ask) {
        if (remembersControl) {
            return held.screen && held.input ? std::vector<Step>{}
                                             : std::vector<Step>{{Kind::both}};
        }
        std::vector<Step> steps;
        if (!held.screen) {
            steps.push_back({Kind::screen});
        }
        if (portal.remoteDesktop == 1 && !held.input) {
            steps.push_back({Kind::control, false, true});
        }
        return steps;
    }
    if (!stored.granted) {
        return {};
    }
    if (remembersControl) {
        return {{Kind::both}};
    }
    std::vector<Step> steps{{Kind::screen}};
    // Control cannot be remembered here: it is asked for once in each login,
    // and only from a user who granted it when last asked.
    if (portal.remoteDesktop == 1 && !held.input && !askedThisLogin && stored.control) {
        steps.push_back({Kind::control, true, true});
    }
    return steps;
}

std::optional<GrantStore::Grant> store(Portal portal, GrantStore::Grant const& stored,
                                       Ended const& ended) {
    auto next = stored;
    bool const remote = ended.kind != Kind::screen;
    auto const slot = slotOf(ended.kind);
    if (ended.outcome == Outcome::rejectedToken) {
        // The desktop no longer knows it; the user is asked anew.
        (next.*slot).reset();
    } else if (ended.outcome == Outcome::granted) {
        if (persists(ended.kind, portal)) {
            // Tokens are single-use: the next restore needs this one. No
            // token (the user did not ask the desktop to remember) leaves
            // nothing to restore, and nothing to ask for by ourselves.
            next.*slot = ended.token;
        }
        if (remote) {
            next.control = ended.devices;
        }
    } else if (refused(ended.outcome)) {
        if (ended.restoring && ended.kind != Kind::control) {
            // The restore brought the question back and the user said no:
            // what was stored stands for nothing any more.
            (next.*slot).reset();
        }
        if (remote) {
            next.control = false;
        }
    }
    // An interrupted or failed question says nothing of the user's wish.
    next.granted = next.restoreToken.has_value() || next.screenToken.has_value();
    if (next == stored) {
        return std::nullopt;
    }
    return next;
}

} // namespace GrantPolicy
