#pragma once

#include "desktop/desktop_module.h"
#include "desktop/grant_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// What the desktop module asks for, restores and stores, as plain rules
/// over what the portal offers, what the grant file holds and what this
/// login has seen already. The portal session carries them out.
namespace GrantPolicy {

/// How one step with the portal ended.
enum class Outcome { granted, cancelled, denied, interrupted, rejectedToken, gone, failed };

/// A Request's Response code: 0 the user agreed, 1 the user cancelled, 2
/// the question ended some other way (the desktop's backend failed, or
/// crashed right after Share) and anything else is not known.
Outcome outcomeOfCode(uint32_t code);

DesktopModule::Answer answerFor(Outcome outcome);

/// The interfaces' versions; remoteDesktop 0 where the portal offers no
/// control with both pointer and keyboard.
struct Portal {
    uint32_t screenCast = 0;
    uint32_t remoteDesktop = 0;
};

/// One portal session: the screen (ScreenCast), the control (RemoteDesktop
/// with a screen source only as the pointer's target) or, from RemoteDesktop
/// 2 on, both in one.
enum class Kind { screen, control, both };

/// Whether a session asks the portal to remember it: older portals ignore
/// the wish, or refuse the option.
bool persists(Kind kind, Portal portal);

/// The stored token a session of `kind` is restored with, where any.
std::optional<std::string> tokenFor(Kind kind, Portal portal, GrantStore::Grant const& stored);

/// Why sessions are opened: the silent restore (at the job's start, at a
/// login, after the portal or the stream came back) or the user's ask.
enum class Occasion { restore, ask };

/// What the module holds now.
struct Held {
    bool screen = false;
    bool input = false;
};

struct Step {
    Kind kind;
    /// The step puts a question of its own, outside any ask of the user's:
    /// it shows as asking and counts as a question finished.
    bool question = false;
    /// Marks the login first, so that no restart in it asks again.
    bool marksLogin = false;
    bool operator==(Step const&) const = default;
};

/// The sessions to open, in order; each only after the one before it was
/// granted.
std::vector<Step> plan(Occasion occasion, Portal portal, GrantStore::Grant const& stored,
                       bool askedThisLogin, Held held);

/// How a session ended, as far as the grant file cares.
struct Ended {
    Kind kind = Kind::screen;
    Outcome outcome = Outcome::failed;
    /// Started with a stored token.
    bool restoring = false;
    /// The token the portal gave back for the next restore.
    std::optional<std::string> token;
    /// Pointer and keyboard both granted.
    bool devices = false;
};

/// What the grant file holds after `ended`; absent where it stays as it is.
std::optional<GrantStore::Grant> store(Portal portal, GrantStore::Grant const& stored,
                                       Ended const& ended);

} // namespace GrantPolicy
