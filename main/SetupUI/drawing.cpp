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
    drawing.summary = Texts::updatedWhileOpen();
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
    } else if (!snapshot.pid) {
        bool const starting = now - state.lastStart < StartingWindow;
        drawing.screen = row(StepStatus::waiting, Texts::screenWhileRunning());
        drawing.input = row(StepStatus::waiting, Texts::inputWhileRunning());
        drawing.summary = starting ? Texts::startingHelper() : Texts::stopped();
        drawing.startShown = !starting;
    } else {
        auto const& granted = snapshot.permissions;
        drawing.screen = granted.screen ? row(StepStatus::done, Texts::allowed())
                                        : needsYou(Texts::screenNeeded());
        drawing.input = granted.input ? row(StepStatus::done, Texts::allowed())
                                      : needsYou(Texts::inputNeeded(granted.screen));
        // Accessibility is optional: it never changes the summary.
        if (!granted.screen) {
            drawing.summary = Texts::screenMissing();
        } else if (snapshot.connected) {
            drawing.summary = Texts::ready();
            drawing.summaryGreen = true;
        } else {
            drawing.summary = Texts::connecting();
        }
    }
    return state.replaced ? replacedDrawing(std::move(drawing), state, linked) : drawing;
}
