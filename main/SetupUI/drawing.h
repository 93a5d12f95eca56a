#pragma once

#include "helper/permissions.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

/// The state of one setup step as its row shows it.
enum class StepStatus { waiting, working, done, needsYou, failed };

/// What one row shows: its mark, detail text, button title (absent hides the
/// button) and whether the detail is a warning in red.
struct RowDrawing {
    StepStatus status = StepStatus::waiting;
    std::string detail;
    std::optional<std::string> button;
    bool warning = false;
    bool operator==(RowDrawing const&) const = default;
};

/// Everything the drawing rule decides, as a value: the window applies it to
/// its widgets and `--status` prints it, so the two never disagree.
struct Drawing {
    RowDrawing install;
    RowDrawing link;
    RowDrawing screen;
    RowDrawing input;
    bool codeEntry = false;
    std::string summary;
    bool summaryGreen = false; ///< the ready sentence, in the success colour
    bool startShown = false;
    /// A window whose copy an update replaced removes nothing: the copy now
    /// in place is not the one it runs.
    bool removeShown = true;
    bool operator==(Drawing const&) const = default;
};

/// The helper's live state, gathered off the main loop.
struct Snapshot {
    Permissions::State permissions;
    std::optional<std::string> relay;
    bool starts = false; ///< the installed job runs this copy's helper
    std::optional<int32_t> pid;
    bool connected = false;
    /// The login screen offers an Xorg session: advice for a desktop whose
    /// portal cannot share the screen.
    bool xorgOffered = false;
    /// False when the service manager did not answer: then `pid` says
    /// nothing, and whether the helper runs is unknown.
    bool serviceAnswers = true;
    /// False when the running helper left no fresh report: then
    /// `permissions` and `connected` say nothing of the present.
    bool reported = true;
    bool operator==(Snapshot const&) const = default;
};

/// The setup's own flags that the drawing rule reads. Times are seconds on a
/// monotonic clock; the distant past is minus infinity.
struct SetupState {
    bool installing = false;
    std::string installProgress;
    std::optional<std::string> installError;
    /// Why an update could not replace this copy, which opened instead.
    std::optional<std::string> updateError;
    bool linking = false;
    std::optional<std::string> linkError;
    bool editingCode = false;
    double lastStart = -std::numeric_limits<double>::infinity();
    /// This window's copy was replaced, moved aside or deleted while it was
    /// open: it acts no more and asks to be opened again.
    bool replaced = false;
    /// ... and nothing stands in its place: deleted or moved away, so there
    /// is nothing to open again where it was.
    bool gone = false;
};

/// Seconds after a start request during which a helper that is not running yet
/// counts as starting rather than stopped.
inline constexpr double StartingWindow = 12;

/// The drawing rule: the rows, code entry, summary and Start button for the
/// setup's flags and a snapshot, given whether the installation is complete
/// and the time now.
Drawing drawingFor(SetupState const& state, Snapshot const& snapshot, bool installedReady,
                   double now);
