#include "SetupUI/portal_request.h"

#include "agent/agent.h"
#include "core/graphical_session.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace PortalRequest {
namespace {

using Permissions::PortalAnswer;

/// Often enough that the command ends as soon as the window would show the
/// answer; the status file is small.
constexpr std::chrono::milliseconds Period{200};
/// Where the desktop forgets control, the first ask is two questions in a
/// row: a report of the screen granted without control, with no refusal,
/// may be the moment between them. That long it waits for the second.
constexpr int BetweenQuestions = 25;

/// Granted, yet control offered and not given: not how a question ends.
bool between(Permissions::State const& state) {
    return state.screen && !state.input && state.portal->controlOffered &&
           state.portal->answer == PortalAnswer::granted && !state.portal->controlElsewhere;
}

} // namespace

bool send(std::optional<int32_t> job, Permissions::State const& reported) {
    if (!job || *job <= 0 || !reported.portal) {
        return false;
    }
    return ::kill(*job, SIGUSR1) == 0;
}

Sources system() {
    return {
        .job = Agent::pid,
        .status = Permissions::reported,
        .signal = [](int32_t job) { return ::kill(job, SIGUSR1) == 0; },
        .pause = [] { std::this_thread::sleep_for(Period); },
        .wayland = [] { return GraphicalSession::wayland(); },
    };
}

Outcome outcome(Permissions::State const& state) {
    auto const& portal = *state.portal;
    if (state.screen) {
        if (state.input) {
            return Outcome::granted;
        }
        if (!portal.controlOffered) {
            return Outcome::screenOnly;
        }
        return Outcome::controlRefused;
    }
    switch (portal.answer) {
    case PortalAnswer::cancelled:
        return Outcome::cancelled;
    case PortalAnswer::denied:
        return Outcome::denied;
    case PortalAnswer::interrupted:
        return Outcome::interrupted;
    case PortalAnswer::unsupported:
        return Outcome::unsupported;
    case PortalAnswer::unavailable:
        return Outcome::unavailable;
    default:
        return Outcome::failed;
    }
}

Outcome askAndWait(Sources const& sources) {
    auto const job = sources.job();
    if (!job) {
        return Outcome::notRunning;
    }
    auto const before = sources.status(job);
    if (!before.portal) {
        // No portal key: an X11 session, whose probe decides; or no fresh
        // report at all. In a Wayland session that can only be a helper
        // that has not reported yet (just started, or just restarted): the
        // X11 advice would send the user to an Xorg session that may not
        // exist.
        if (!before.screen && sources.wayland && sources.wayland()) {
            return Outcome::notReported;
        }
        return before.screen ? Outcome::noPortal : Outcome::noPortalNoScreen;
    }
    // Nothing is left to ask for: the desktop would only ask again.
    if (before.screen && (before.input || !before.portal->controlOffered)) {
        return outcome(before);
    }
    if (!sources.signal(*job)) {
        return Outcome::stopped;
    }
    int patience = BetweenQuestions;
    for (;;) {
        sources.pause();
        if (sources.job() != job) {
            return Outcome::stopped;
        }
        auto const now = sources.status(job);
        if (!now.portal) {
            return Outcome::stopped;
        }
        if (now.portal->asks > before.portal->asks && now.portal->answer != PortalAnswer::asking &&
            (!between(now) || --patience <= 0)) {
            return outcome(now);
        }
    }
}

} // namespace PortalRequest
