#include "SetupUI/drawing.h"

#include "core/texts.h"

namespace {

RowDrawing row(StepStatus status, std::string detail,
               std::optional<std::string> button = std::nullopt) {
    return {status, std::move(detail), std::move(button), false};
}

RowDrawing installRow(SetupState const& state, bool installedReady) {
    if (state.installing) {
        return row(StepStatus::working, state.installProgress);
    }
    if (state.installError) {
        return row(StepStatus::failed, *state.installError, Texts::tryAgain());
    }
    // The copy that works stays done; the update that did not land is said
    // in red where installing is.
    if (installedReady && state.updateError) {
        return {StepStatus::done, *state.updateError, std::nullopt, true};
    }
    if (installedReady) {
        return row(StepStatus::done, Texts::installed());
    }
    return row(StepStatus::waiting, "");
}

RowDrawing linkRow(SetupState const& state, bool ready, bool codeEntry) {
    if (state.linking) {
        return row(StepStatus::working, Texts::checkingCode());
    }
    if (state.linkError) {
        return {StepStatus::needsYou, *state.linkError, std::nullopt, true};
    }
    if (!ready) {
        return row(StepStatus::waiting, Texts::typeCodeLater());
    }
    if (codeEntry) {
        return row(StepStatus::needsYou, Texts::typeCode());
    }
    return row(StepStatus::done, Texts::linked(), Texts::changeCode());
}

RowDrawing needsYou(Texts::Advice advice) {
    return row(StepStatus::needsYou, std::move(advice.detail), std::move(advice.button));
}

using Permissions::PortalAnswer;
using Permissions::PortalReport;

RowDrawing allowRow(std::string detail) {
    return row(StepStatus::needsYou, std::move(detail), Texts::allowButton());
}

/// On Wayland the desktop's portal decides: each row says what its answer
/// leaves the user to do, and the button has the desktop ask.
RowDrawing portalScreenRow(PortalReport const& portal, bool screen, bool xorgOffered) {
    if (screen) {
        return row(StepStatus::done, Texts::allowed());
    }
    switch (portal.answer) {
    case PortalAnswer::asking:
        return row(StepStatus::working, Texts::portalAsking());
    case PortalAnswer::cancelled:
        return allowRow(Texts::portalCancelled());
    case PortalAnswer::denied:
        return allowRow(Texts::portalDenied());
    case PortalAnswer::interrupted:
        return row(StepStatus::failed, Texts::portalInterrupted(), Texts::allowButton());
    case PortalAnswer::unsupported:
        return row(StepStatus::failed, Texts::portalUnsupported(xorgOffered));
    case PortalAnswer::unavailable:
        return row(StepStatus::failed, Texts::portalUnavailable(), Texts::allowButton());
    case PortalAnswer::failed:
        return row(StepStatus::failed, Texts::portalFailed(), Texts::allowButton());
    case PortalAnswer::none:
    case PortalAnswer::granted: // a grant whose stream has ended
        break;
    }
    return allowRow(Texts::portalNotAsked());
}

RowDrawing portalInputRow(PortalReport const& portal, Permissions::State const& granted) {
    if (granted.input) {
        return row(StepStatus::done, Texts::allowed());
    }
    bool const refused =
        portal.answer == PortalAnswer::cancelled || portal.answer == PortalAnswer::denied;
    if (portal.answer == PortalAnswer::asking) {
        return row(StepStatus::working, Texts::portalAsking());
    }
    if (!granted.screen) {
        // Control comes with the screen or not at all; before the first
        // answer the desktop has not said whether it offers control. Where
        // the screen cannot be shared, control waits with it.
        bool const askable = portal.answer == PortalAnswer::none || refused ||
                             portal.answer == PortalAnswer::interrupted ||
                             portal.answer == PortalAnswer::granted;
        return askable ? allowRow(Texts::portalInputWithScreen())
                       : row(StepStatus::waiting, Texts::inputPurpose());
    }
    if (!portal.controlOffered) {
        return row(StepStatus::needsYou, Texts::portalNoControl());
    }
    if (refused) {
        return allowRow(Texts::portalControlRefused());
    }
    if (portal.controlElsewhere) {
        return allowRow(Texts::portalControlElsewhere());
    }
    if (!portal.controlRemembered) {
        return allowRow(Texts::portalControlForgotten());
    }
    return allowRow(Texts::portalControlAsk());
}

std::string portalSummary(PortalReport const& portal) {
    switch (portal.answer) {
    case PortalAnswer::asking:
        return Texts::portalWaiting();
    // The row says what helps; the summary only what is wrong.
    case PortalAnswer::unsupported:
        return Texts::portalNoSharing();
    case PortalAnswer::unavailable:
        return Texts::portalServiceStopped();
    default:
        return Texts::portalOneMoreStep();
    }
}

/// A window whose copy is gone offers nothing to do but open the app again:
/// no code entry, no Start, no Try again, no Change code. The permission
/// rows still tell of the helper, which keeps running.
Drawing replacedDrawing(Drawing drawing, SetupState const& state, bool linked) {
    drawing.install.button.reset();
    drawing.codeEntry = false;
    if (state.linking) {
        drawing.link = row(StepStatus::working, Texts::checkingCode());
    } else if (linked) {
        drawing.link = row(StepStatus::done, Texts::linked());
    } else {
        drawing.link = row(StepStatus::waiting, Texts::typeCodeLater());
    }
    drawing.summary = state.gone ? Texts::removedWhileOpen() : Texts::updatedWhileOpen();
    drawing.summaryGreen = false;
    drawing.startShown = false;
    drawing.removeShown = false;
    return drawing;
}

} // namespace

Drawing drawingFor(SetupState const& state, Snapshot const& snapshot, bool installedReady,
                   double now) {
    bool const ready = installedReady && !state.installing;
    bool const linked = ready && snapshot.relay.has_value() && snapshot.starts;
    bool codeEntry = false;
    if (ready) {
        codeEntry = linked && !state.linking ? state.editingCode : !state.linking;
    }

    Drawing drawing;
    drawing.install = installRow(state, installedReady);
    drawing.codeEntry = codeEntry;
    drawing.link = linkRow(state, ready, codeEntry);

    if (!linked) {
        drawing.screen = row(StepStatus::waiting, Texts::screenPurpose());
        drawing.input = row(StepStatus::waiting, Texts::inputPurpose());
    } else if (!snapshot.serviceAnswers) {
        drawing.screen = row(StepStatus::waiting, Texts::screenWhileRunning());
        drawing.input = row(StepStatus::waiting, Texts::inputWhileRunning());
    } else if (!snapshot.pid) {
        bool const starting = now - state.lastStart < StartingWindow;
        drawing.screen = row(StepStatus::waiting, Texts::screenWhileRunning());
        drawing.input = row(StepStatus::waiting, Texts::inputWhileRunning());
        drawing.summary = starting ? Texts::startingHelper() : Texts::stopped();
        drawing.startShown = !starting;
    } else if (!snapshot.reported) {
        // Only its report tells what the helper is allowed; none is no "needs you".
        drawing.screen = row(StepStatus::waiting, Texts::screenWhileRunning());
        drawing.input = row(StepStatus::waiting, Texts::inputWhileRunning());
        drawing.summary = Texts::notReported();
    } else {
        auto const& granted = snapshot.permissions;
        if (auto const& portal = granted.portal) {
            drawing.screen = portalScreenRow(*portal, granted.screen, snapshot.xorgOffered);
            drawing.input = portalInputRow(*portal, granted);
        } else {
            drawing.screen = granted.screen ? row(StepStatus::done, Texts::allowed())
                                            : needsYou(Texts::screenNeeded());
            drawing.input = granted.input ? row(StepStatus::done, Texts::allowed())
                                          : needsYou(Texts::inputNeeded(granted.screen));
        }
        // Accessibility is optional: it never changes the summary.
        if (!granted.screen) {
            drawing.summary =
                granted.portal ? portalSummary(*granted.portal) : Texts::screenMissing();
        } else if (snapshot.connected) {
            drawing.summary = Texts::ready();
            drawing.summaryGreen = true;
        } else {
            drawing.summary = Texts::connecting();
        }
    }
    if (ready && !snapshot.serviceAnswers) {
        // Neither running nor stopped can be told, and whatever would change
        // the job goes through the manager that does not answer: no Start,
        // no Change code, no removal until it answers again.
        drawing.summary = Texts::serviceNotAnswering();
        drawing.summaryGreen = false;
        drawing.startShown = false;
        if (linked) {
            drawing.link.button.reset();
            drawing.removeShown = false;
        }
    }
    return state.replaced ? replacedDrawing(std::move(drawing), state, linked) : drawing;
}
