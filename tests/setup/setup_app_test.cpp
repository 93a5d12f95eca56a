// The setup controller's rules with no toolkit: the drawing rule as a table,
// and the keep-alive rule, the gather and the actions over a fake world whose
// background and main loop are queues the test runs by hand.

#include "SetupUI/setup_app.h"
#include "core/files.h"
#include "core/graphical_session.h"
#include "core/texts.h"
#include "support/sandbox.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using Work = SetupApp::Work;

// The outside world as the controller sees it. Some fields are answers a test sets beforehand,
// others record what the controller did. The functions made by world() hold a pointer to this
// object, so it must outlive the controller and stay where it is; in return, a field changed after
// the controller was built still counts at the next call.
struct FakeWorld {
    // Seconds, moved by hand. The limits of 12 seconds for a start and 30 seconds between
    // reinstalls are crossed by adding to it, with no real waiting.
    double clock = 1000;
    bool ready = true;
    // What the next gather returns. The quicker glance takes just the relay and the starts flag
    // from it, without pid or permissions.
    Snapshot snapshot;
    int gathers = 0;
    // Counted here and not written to events, so a test that wants no start must check this as
    // well as the event list.
    int starts = 0;
    bool installSucceeds = true;
    Agent::Removal removal = Agent::Removal::removed;
    std::vector<std::string> installs;
    std::vector<std::string> lookups;
    // The answer to a lookup, held back until the test calls it. Until then the link is in flight,
    // and settle() cannot finish it, since it sits in neither queue.
    std::function<void(Agent::Lookup)> lookupCompletion;
    // Texts an install run reports, in this order, before it ends.
    std::vector<std::string> installReports;
    // No value means that the install succeeds; a text is the reason it failed.
    std::optional<std::string> installFailure;
    std::deque<Work> background;
    std::deque<Work> mainLoop;
    bool renews = false;
    std::optional<std::string> damaged;
    // False once the copy this window runs from was replaced or deleted; `gone` then tells the two
    // apart.
    bool inPlace = true;
    bool gone = false;
    bool agentReplaced = false;
    // Answers agentPid and is separate from snapshot.pid; a test that needs both to agree sets
    // both.
    std::optional<int32_t> pid;
    /// What reached the service manager and the disk, in order.
    std::vector<std::string> events;
    std::vector<std::string> opened;
    // Whether the portal question reached the supervisor. The request is recorded in `opened`
    // either way.
    bool supervisorListens = true;

    SetupApp::World world() {
        // Designated initialisers must follow the order in which World declares its members.
        return {
            .now = [this] { return clock; },
            .isReady = [this] { return ready; },
            .gather =
                [this] {
                    ++gathers;
                    return snapshot;
                },
            .glance =
                [this] { return Snapshot{{}, snapshot.relay, snapshot.starts, {}, false, false}; },
            .startAgent = [this] { ++starts; },
            .installAgent =
                [this](std::string const& relay) {
                    installs.push_back(relay);
                    // The relay goes into both lists: `installs` for the value alone, `events` for
                    // its order against a renewal or a removal. An install that is made to fail is
                    // recorded too.
                    events.push_back("install " + relay);
                    return installSucceeds;
                },
            .renewAgent =
                [this] {
                    events.push_back("renew");
                    return renews;
                },
            .restartAgent =
                [this] {
                    events.push_back("restart");
                    return true;
                },
            .agentReplaced = [this] { return agentReplaced; },
            .agentPid = [this] { return pid; },
            .uninstall =
                [this] {
                    events.push_back("uninstall");
                    return removal;
                },
            .openURL = [this](std::string const& url) { opened.push_back(url); },
            .openScreenSettings = [this] { opened.emplace_back("screen settings"); },
            .openInputSettings = [this] { opened.emplace_back("input settings"); },
            .askPortal =
                [this] {
                    opened.emplace_back("portal question");
                    return supervisorListens;
                },
            .lookUp =
                [this](std::string const& code, std::function<void(Agent::Lookup)> completion) {
                    lookups.push_back(code);
                    // A later lookup replaces this one. Calling the function does not empty it, so
                    // a test may answer again after the next link.
                    lookupCompletion = std::move(completion);
                },
            .damaged = [this] { return damaged; },
            .inPlace = [this] { return inPlace; },
            .gone = [this] { return gone; },
            .install =
                [this](std::function<void(std::string const&)> report) {
                    // The reports arrive from inside the install call, one after another, just as
                    // a background run would send them.
                    for (auto const& text : installReports) {
                        report(text);
                    }
                    // Named apart from "install <relay>", which is the job's install, so the two
                    // can be told apart in one list.
                    events.emplace_back("install run");
                    return installFailure;
                },
            .background = [this](Work work) { background.push_back(std::move(work)); },
            .toMain = [this](Work work) { mainLoop.push_back(std::move(work)); },
            .serviceHost = "service.test",
        };
    }

    /// Runs queued work, background first, until nothing is left.
    void settle() {
        // The choice of queue is made anew each round, so background work queued by a main-loop
        // item goes before the main-loop items still waiting. The loop ends when both are empty,
        // which may leave a lookup unanswered.
        while (!background.empty() || !mainLoop.empty()) {
            auto& queue = background.empty() ? mainLoop : background;
            // Moved out and popped before it runs, so the queues hold just what is still to be
            // done while the work adds more.
            auto work = std::move(queue.front());
            queue.pop_front();
            work();
        }
    }
};

// Keeps each drawing whole and in order. A test can look at the latest one, or compare the count
// before and after an action to prove that nothing was drawn.
struct RecordingView : SetupApp::View {
    void draw(Drawing const& drawing) override { drawings.push_back(drawing); }
    void showProgress(std::string const& text) override { progress.push_back(text); }
    void clearCode() override { ++cleared; }
    void removing() override { ++removingShown; }
    void removed(std::string const& sentence) override {
        // The count and the sentence are kept apart: the count tells which of the two endings was
        // called, the sentence what the user reads.
        ++removedShown;
        said.push_back(sentence);
    }
    void notRemoved(std::string const& sentence) override {
        ++notRemovedShown;
        said.push_back(sentence);
    }
    std::vector<Drawing> drawings;
    std::vector<std::string> progress;
    int cleared = 0;
    int removingShown = 0;
    int removedShown = 0;
    int notRemovedShown = 0;
    std::vector<std::string> said; ///< the removal's sentences
};

// Each test gets its own world, view and controller. Nothing is gathered or drawn until the test
// asks for it, so a test can set the fake's answers first.
class Controller : public ::testing::Test {
  protected:
    Controller() : app(fake.world(), view) {}

    void linkedAndRunning(bool screen = true, bool input = true, bool connected = true) {
        // The relay is saved, the job belongs to this copy and a process runs. With the defaults
        // both permissions are granted and the helper is connected, which draws as ready.
        fake.snapshot = {{screen, input, std::nullopt}, "relay", true, 4242, connected, false};
    }

    // The order matters: app is built from the fake's functions and the view, so both must be
    // constructed before it and destroyed after it.
    FakeWorld fake;
    RecordingView view;
    SetupApp app;
};

// A computer whose job belongs to this copy. No pid means that the helper is stopped. Fields not
// listed keep their defaults, and tests that need an unreported or unanswered state change them
// afterwards.
Snapshot linkedSnapshot(std::optional<int32_t> pid, Permissions::State permissions = {},
                        bool connected = false) {
    return {permissions, "relay", true, pid, connected, false};
}

// drawingFor gets the state, the snapshot, readiness and the time as arguments, so each row of the
// table is a complete input with the complete drawing it must give. Neither the fake world nor a
// view takes part.
TEST(DrawingRule, RowsAndSummaryFollowTheFlagsAndTheSnapshot) {
    struct Case {
        char const* name;
        SetupState state;
        Snapshot snapshot;
        bool ready;
        double now;
        Drawing expected;
    };
    using S = StepStatus;
    // The four fields of a row are its status, its text, its button if it has one, and whether the
    // text is a warning.
    RowDrawing const installed{S::done, Texts::installed(), std::nullopt, false};
    RowDrawing const linked{S::done, Texts::linked(), Texts::changeCode(), false};
    RowDrawing const askCode{S::needsYou, Texts::typeCode(), std::nullopt, false};
    // The two purpose rows go with a computer that is not linked. The two "while running" rows
    // below go with a linked one whose helper is stopped or has not reported.
    RowDrawing const screenPurpose{S::waiting, Texts::screenPurpose(), std::nullopt, false};
    RowDrawing const inputPurpose{S::waiting, Texts::inputPurpose(), std::nullopt, false};
    RowDrawing const screenLater{S::waiting, Texts::screenWhileRunning(), std::nullopt, false};
    RowDrawing const inputLater{S::waiting, Texts::inputWhileRunning(), std::nullopt, false};
    RowDrawing const allowed{S::done, Texts::allowed(), std::nullopt, false};
    auto const advice = [](Texts::Advice a) {
        return RowDrawing{S::needsYou, a.detail, a.button, false};
    };
    SetupState started;
    // The start counts as under way for 12 seconds. At 111.9 the summary still says starting; at
    // 112 it says stopped and the Start button appears.
    started.lastStart = 100;
    Snapshot unreported = linkedSnapshot(9);
    // The process runs, but its permission flags are not fresh. The rows then must not claim that
    // something is granted or missing, although the flags read false.
    unreported.reported = false;
    SetupState installing;
    installing.installing = true;
    installing.installProgress = "Unpacking…";
    // Set together with the progress to show which of them wins: the running install hides the
    // older failure.
    installing.installError = "an earlier failure";
    SetupState failedInstall;
    failedInstall.installError = "The download stopped.";
    SetupState linkFailed;
    linkFailed.linkError = Texts::malformedCode();
    SetupState linking;
    linking.linking = true;
    SetupState editing;
    editing.editingCode = true;
    SetupState replacedAfterAFailure;
    replacedAfterAFailure.replaced = true;
    // The failure stays readable after the replacement, but its "try again" button must go,
    // because this window may not act any more.
    replacedAfterAFailure.installError = "The download stopped.";
    SetupState replaced;
    replaced.replaced = true;
    SetupState notUpdated;
    notUpdated.updateError = Texts::updateNoRoom();
    // Starts as a copy of the state above, so both errors are set at once. The failed install is
    // the one drawn, as a failure with a button, where the update error alone leaves the row done
    // with a warning.
    SetupState notUpdatedThenFailed = notUpdated;
    notUpdatedThenFailed.installError = "The download stopped.";
    SetupState deleted = replaced;
    // Set on top of `replaced`, as a deleted copy is also one that is out of place. The summary
    // then says that it was removed and no longer that it was updated.
    deleted.gone = true;

    // An expected drawing lists the install, link, screen and input rows, then the code entry, the
    // summary, whether it is green and whether Start is shown. Two rules are easy to miss: a saved
    // relay whose job starts another copy counts as not linked, and a missing screen is named in
    // the summary even when the helper is not connected either.
    Case const Cases[] = {
        {"nothing installed",
         {},
         {},
         false,
         0,
         {{S::waiting, "", std::nullopt, false},
          {S::waiting, Texts::typeCodeLater(), std::nullopt, false},
          screenPurpose,
          inputPurpose,
          false,
          "",
          false,
          false}},
        {"installing overrides an earlier failure",
         installing,
         {},
         false,
         0,
         {{S::working, "Unpacking…", std::nullopt, false},
          {S::waiting, Texts::typeCodeLater(), std::nullopt, false},
          screenPurpose,
          inputPurpose,
          false,
          "",
          false,
          false}},
        {"a failed install offers to try again",
         failedInstall,
         {},
         false,
         0,
         {{S::failed, "The download stopped.", Texts::tryAgain(), false},
          {S::waiting, Texts::typeCodeLater(), std::nullopt, false},
          screenPurpose,
          inputPurpose,
          false,
          "",
          false,
          false}},
        {"a link error shows even before the install",
         linkFailed,
         {},
         false,
         0,
         {{S::waiting, "", std::nullopt, false},
          {S::needsYou, Texts::malformedCode(), std::nullopt, true},
          screenPurpose,
          inputPurpose,
          false,
          "",
          false,
          false}},
        {"ready, not linked: the code entry opens",
         {},
         {},
         true,
         0,
         {installed, askCode, screenPurpose, inputPurpose, true, "", false, false}},
        {"a relay saved for another copy is not linked",
         {},
         {{}, "relay", false, 7, true},
         true,
         0,
         {installed, askCode, screenPurpose, inputPurpose, true, "", false, false}},
        {"checking a code hides the entry",
         linking,
         {},
         true,
         0,
         {installed,
          {S::working, Texts::checkingCode(), std::nullopt, false},
          screenPurpose,
          inputPurpose,
          false,
          "",
          false,
          false}},
        {"linked, stopped, 11.9 s after a start",
         started,
         linkedSnapshot(std::nullopt),
         true,
         111.9,
         {installed, linked, screenLater, inputLater, false, Texts::startingHelper(), false,
          false}},
        {"linked, stopped, 12 s after a start",
         started,
         linkedSnapshot(std::nullopt),
         true,
         112,
         {installed, linked, screenLater, inputLater, false, Texts::stopped(), false, true}},
        {"Change code opens the entry of a linked computer",
         editing,
         linkedSnapshot(std::nullopt),
         true,
         1000,
         {installed, askCode, screenLater, inputLater, true, Texts::stopped(), false, true}},
        {"running without the screen",
         {},
         linkedSnapshot(9, {false, true, std::nullopt}, true),
         true,
         0,
         {installed, linked, advice(Texts::screenNeeded()), allowed, false, Texts::screenMissing(),
          false, false}},
        {"running, but no fresh report: nothing granted or missing is known",
         {},
         unreported,
         true,
         0,
         {installed, linked, screenLater, inputLater, false, Texts::notReported(), false, false}},
        {"running, connecting",
         {},
         linkedSnapshot(9, {true, true, std::nullopt}, false),
         true,
         0,
         {installed, linked, allowed, allowed, false, Texts::connecting(), false, false}},
        {"a window whose copy was replaced offers nothing to do but reopen",
         replacedAfterAFailure,
         linkedSnapshot(9, {true, true, std::nullopt}, true),
         true,
         0,
         {{S::failed, "The download stopped.", std::nullopt, false},
          {S::done, Texts::linked(), std::nullopt, false},
          allowed,
          allowed,
          false,
          Texts::updatedWhileOpen(),
          false,
          false}},
        {"nor a code entry when it was not linked",
         replaced,
         {},
         true,
         0,
         {installed,
          {S::waiting, Texts::typeCodeLater(), std::nullopt, false},
          screenPurpose,
          inputPurpose,
          false,
          Texts::updatedWhileOpen(),
          false,
          false}},
        {"a window whose copy was deleted says so, and asks for no reopening there",
         deleted,
         linkedSnapshot(9, {true, true, std::nullopt}, true),
         true,
         0,
         {installed,
          {S::done, Texts::linked(), std::nullopt, false},
          allowed,
          allowed,
          false,
          Texts::removedWhileOpen(),
          false,
          false}},
        {"ready without the optional input",
         {},
         linkedSnapshot(9, {true, false, std::nullopt}, true),
         true,
         0,
         {installed, linked, allowed, advice(Texts::inputNeeded(true)), false, Texts::ready(), true,
          false}},
        {"running without the display at all",
         {},
         linkedSnapshot(9, {false, false, std::nullopt}, false),
         true,
         0,
         {installed, linked, advice(Texts::screenNeeded()), advice(Texts::inputNeeded(false)),
          false, Texts::screenMissing(), false, false}},
        {"an update that could not replace this copy, which works",
         notUpdated,
         linkedSnapshot(9, {true, true, std::nullopt}, true),
         true,
         0,
         {{S::done, Texts::updateNoRoom(), std::nullopt, true},
          linked,
          allowed,
          allowed,
          false,
          Texts::ready(),
          true,
          false}},
        {"a failed repair says so over the update",
         notUpdatedThenFailed,
         {},
         true,
         0,
         {{S::failed, "The download stopped.", Texts::tryAgain(), false},
          askCode,
          screenPurpose,
          inputPurpose,
          true,
          "",
          false,
          false}},
    };
    for (auto const& [name, state, snapshot, ready, now, expected] : Cases) {
        // The fields are compared one by one below, so a failure names the part that differs as
        // well as the case.
        auto const drawing = drawingFor(state, snapshot, ready, now);
        EXPECT_EQ(expected.install, drawing.install) << name;
        EXPECT_EQ(expected.link, drawing.link) << name;
        EXPECT_EQ(expected.screen, drawing.screen) << name;
        EXPECT_EQ(expected.input, drawing.input) << name;
        EXPECT_EQ(expected.codeEntry, drawing.codeEntry) << name;
        EXPECT_EQ(expected.summary, drawing.summary) << name;
        EXPECT_EQ(expected.summaryGreen, drawing.summaryGreen) << name;
        EXPECT_EQ(expected.startShown, drawing.startShown) << name;
    }
}

// Without an answer from the service manager, a missing pid proves nothing. The helper may be
// running, so the drawing must claim neither stopped nor starting and must not offer Start.
TEST(DrawingRule, AServiceManagerThatDoesNotAnswerLeavesTheHelperUnknownAndOffersNothing) {
    using S = StepStatus;
    // The same linked row as usual, but without the Change code button: a new link would need the
    // manager that is not answering.
    RowDrawing const linkedNoButton{S::done, Texts::linked(), std::nullopt, false};
    RowDrawing const askCode{S::needsYou, Texts::typeCode(), std::nullopt, false};
    RowDrawing const screenLater{S::waiting, Texts::screenWhileRunning(), std::nullopt, false};
    RowDrawing const inputLater{S::waiting, Texts::inputWhileRunning(), std::nullopt, false};
    auto unanswered = linkedSnapshot(std::nullopt);
    // This flag is the one difference from an ordinary stopped helper; the end of the test sets it
    // back to prove that.
    unanswered.serviceAnswers = false;
    auto notLinked = Snapshot{};
    notLinked.serviceAnswers = false;
    SetupState started;
    started.lastStart = 100;
    struct Case {
        char const* name;
        Snapshot snapshot;
        double now;
        RowDrawing link;
        RowDrawing screen;
        bool codeEntry;
        bool removeShown;
    };
    // The state has lastStart at 100 throughout, so `now` decides: 1000 is long past the 12
    // seconds, 101 is one second into them. Both must draw the same here.
    Case const Cases[] = {
        // Where a manager that answers would have the helper stopped...
        {"linked, long after a start", unanswered, 1000, linkedNoButton, screenLater, false, false},
        // ...or starting.
        {"linked, right after a start", unanswered, 101, linkedNoButton, screenLater, false, false},
        // A removal works without a job to stop; a link says why it failed.
        {"not linked", notLinked, 1000, askCode,
         RowDrawing{S::waiting, Texts::screenPurpose(), std::nullopt, false}, true, true},
    };
    for (auto const& [name, snapshot, now, link, screen, codeEntry, removeShown] : Cases) {
        auto const drawing = drawingFor(started, snapshot, true, now);
        EXPECT_EQ(Texts::serviceNotAnswering(), drawing.summary) << name;
        EXPECT_FALSE(drawing.summaryGreen) << name;
        EXPECT_FALSE(drawing.startShown) << name;
        // Removal is hidden for the linked computer, where a job may be running that could not be
        // stopped, and stays for one that is not linked.
        EXPECT_EQ(removeShown, drawing.removeShown) << name;
        EXPECT_EQ(link, drawing.link) << name;
        EXPECT_EQ(screen, drawing.screen) << name;
        EXPECT_EQ(codeEntry, drawing.codeEntry) << name;
    }
    // The same snapshot from a manager that answers: stopped, with Start.
    unanswered.serviceAnswers = true;
    EXPECT_TRUE(drawingFor(started, unanswered, true, 1000).startShown);
}

TEST(DrawingRule, OnWaylandThePortalsAnswerSaysWhatTheUserCanDo) {
    using S = StepStatus;
    using A = Permissions::PortalAnswer;
    struct Case {
        char const* name;
        bool screen;
        bool input;
        // After the answer come the number of questions asked, whether the desktop offers control
        // and whether it remembers the grant. One case adds a last flag for control given on
        // another monitor.
        Permissions::PortalReport portal;
        bool xorgOffered;
        RowDrawing screenRow;
        RowDrawing inputRow;
        std::string summary;
    };
    // A row that waits for the user and has the button that makes the desktop ask.
    auto const allow = [](std::string detail) {
        return RowDrawing{S::needsYou, std::move(detail), Texts::allowButton(), false};
    };
    // A row without a button unless one is given. Failures that asking again may cure pass the
    // Allow button; a desktop without screen sharing gets none.
    auto const plain = [](S status, std::string detail,
                          std::optional<std::string> button = std::nullopt) {
        return RowDrawing{status, std::move(detail), std::move(button), false};
    };
    auto const allowed = plain(S::done, Texts::allowed());
    auto const asking = plain(S::working, Texts::portalAsking());
    // Used while neither permission is granted and a question can still be asked, since that
    // question covers the input too. Where the portal is missing, stopped or failed, the input row
    // just states its purpose.
    auto const withScreen = allow(Texts::portalInputWithScreen());
    auto const inputWaits = plain(S::waiting, Texts::inputPurpose());
    // Written out here and not taken from Texts, so the advice about logging out is pinned word
    // for word.
    auto const xorg = Texts::portalNoSharing() + std::string(" ") +
                      "Log out, then choose a session on Xorg at the login screen. The helper "
                      "picks it up by itself.";
    // A granted screen outranks the latest answer: its row says allowed even when that answer is
    // cancelled, asking or failed, since these then concern control. With the screen granted and
    // control missing, the flags choose the sentence: no answer and nothing remembered means that
    // it was forgotten at logout, a failure where it is remembered means that it must be asked for
    // again.
    Case const Cases[] = {
        {"not asked yet",
         false,
         false,
         {A::none, 0, false, false},
         true,
         allow(Texts::portalNotAsked()),
         withScreen,
         Texts::portalOneMoreStep()},
        {"asking",
         false,
         false,
         {A::asking, 0, true, true},
         false,
         asking,
         asking,
         Texts::portalWaiting()},
        {"cancelled",
         false,
         false,
         {A::cancelled, 1, true, false},
         false,
         allow(Texts::portalCancelled()),
         withScreen,
         Texts::portalOneMoreStep()},
        {"denied",
         false,
         false,
         {A::denied, 1, true, true},
         false,
         allow(Texts::portalDenied()),
         withScreen,
         Texts::portalOneMoreStep()},
        {"broken off by the desktop's backend",
         false,
         false,
         {A::interrupted, 1, true, false},
         false,
         plain(S::failed, Texts::portalInterrupted(), Texts::allowButton()),
         withScreen,
         Texts::portalOneMoreStep()},
        {"no screen sharing, no Xorg",
         false,
         false,
         {A::unsupported, 1, false, false},
         false,
         plain(S::failed, Texts::portalNoSharing()),
         inputWaits,
         Texts::portalNoSharing()},
        {"no screen sharing, Xorg installed",
         false,
         false,
         {A::unsupported, 1, false, false},
         true,
         plain(S::failed, xorg),
         inputWaits,
         Texts::portalNoSharing()},
        {"no portal service",
         false,
         false,
         {A::unavailable, 0, false, false},
         true,
         plain(S::failed, Texts::portalUnavailable(), Texts::allowButton()),
         inputWaits,
         Texts::portalServiceStopped()},
        {"failed",
         false,
         false,
         {A::failed, 1, true, false},
         true,
         plain(S::failed, Texts::portalFailed(), Texts::allowButton()),
         inputWaits,
         Texts::portalOneMoreStep()},
        {"both granted and remembered",
         true,
         true,
         {A::granted, 1, true, true},
         true,
         allowed,
         allowed,
         Texts::ready()},
        {"both restored silently",
         true,
         true,
         {A::none, 0, true, true},
         false,
         allowed,
         allowed,
         Texts::ready()},
        {"no control in this desktop",
         true,
         false,
         {A::granted, 1, false, false},
         true,
         allowed,
         plain(S::needsYou, Texts::portalNoControl()),
         Texts::ready()},
        {"screen restored, control forgotten at logout",
         true,
         false,
         {A::none, 0, true, false},
         true,
         allowed,
         allow(Texts::portalControlForgotten()),
         Texts::ready()},
        {"screen granted, control question cancelled",
         true,
         false,
         {A::cancelled, 2, true, false},
         false,
         allowed,
         allow(Texts::portalControlRefused()),
         Texts::ready()},
        {"control allowed on another monitor than the shared one",
         true,
         false,
         {A::granted, 2, true, false, true},
         false,
         allowed,
         allow(Texts::portalControlElsewhere()),
         Texts::ready()},
        {"screen granted, control asked once more",
         true,
         false,
         {A::asking, 2, true, false},
         false,
         allowed,
         asking,
         Texts::ready()},
        {"screen granted, control lost where it is remembered",
         true,
         false,
         {A::failed, 2, true, true},
         false,
         allowed,
         allow(Texts::portalControlAsk()),
         Texts::ready()},
    };
    SetupState started;
    for (auto const& [name, screen, input, portal, xorgOffered, screenRow, inputRow, summary] :
         Cases) {
        // The helper runs and is connected in each case, so the rows depend on the permissions and
        // the portal's report alone.
        auto snapshot = linkedSnapshot(9, {screen, input, portal}, true);
        snapshot.xorgOffered = xorgOffered;
        auto const drawing = drawingFor(started, snapshot, true, 0);
        EXPECT_EQ(screenRow, drawing.screen) << name;
        EXPECT_EQ(inputRow, drawing.input) << name;
        EXPECT_EQ(summary, drawing.summary) << name;
        // Green follows the screen alone. A missing input leaves the summary at ready, because
        // input is optional.
        EXPECT_EQ(screen, drawing.summaryGreen) << name;
    }
    // Whatever the answer, and on a desktop with an Xorg session too, only
    // the answer that left no screen sharing names Xorg.
    for (auto const& [name, screen, input, portal, xorgOffered, screenRow, inputRow, summary] :
         Cases) {
        auto snapshot = linkedSnapshot(9, {screen, input, portal}, true);
        // Overrides the case's own value, so a mention of Xorg cannot be absent merely because no
        // such session is installed.
        snapshot.xorgOffered = true;
        auto const drawing = drawingFor(started, snapshot, true, 0);
        auto const said = drawing.screen.detail + drawing.input.detail + drawing.summary;
        // Compared as two booleans, which checks both directions: Xorg must be named after
        // "unsupported" and must not be named after another answer.
        EXPECT_EQ(portal.answer == A::unsupported, said.find("Xorg") != std::string::npos) << name;
    }
}

// The first table compares with Texts itself and so holds whatever the wording is. The literals
// here pin the sentences the user reads.
TEST(DrawingRule, SentencesNameThisComputer) {
    EXPECT_EQ("Set up OrlaVisto on this computer", Texts::heading());
    EXPECT_EQ("Installed in your home folder. Nothing else on this computer was changed.",
              Texts::installed());
    EXPECT_EQ("This computer is linked to your account.", Texts::linked());
    EXPECT_EQ("Ready. On your glasses, open OrlaVisto and choose Connect. The helper starts by "
              "itself whenever this computer is on.",
              Texts::ready());
    // Nothing is granted per application here: no row offers a settings button.
    EXPECT_EQ(std::nullopt, Texts::screenNeeded().button);
    EXPECT_EQ(std::nullopt, Texts::inputNeeded(true).button);
}

// Works on the real environment of the test process, since wayland() takes no arguments. The test
// leaves both variables unset at its end so that later tests do not inherit the last case.
TEST(DrawingRule, WithoutAPortalReportTheAdviceIsToWaitInEverySession) {
    struct Case {
        char const* sessionType;
        char const* waylandDisplay;
        bool wayland;
    };
    // The session type decides when it is set: "x11" wins over a leftover "wayland-0". Without a
    // type, a Wayland display is enough.
    Case const Cases[] = {
        {"x11", nullptr, false},     {nullptr, nullptr, false}, // a terminal outside the desktop
        {"x11", "", false},          {"wayland", nullptr, true}, {nullptr, "wayland-0", true},
        {"x11", "wayland-0", false}, // a manager that outlived a Wayland login
    };
    // A null value removes the variable, while an empty string sets it to nothing; the table has
    // cases for both.
    auto const put = [](char const* name, char const* value) {
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    for (auto const& [type, display, wayland] : Cases) {
        put("XDG_SESSION_TYPE", type);
        put("WAYLAND_DISPLAY", display);
        // A std::string must not be built from a null pointer, so a dash stands for an unset
        // variable.
        std::string const name = std::string(type ? type : "-") + " " + (display ? display : "-");
        EXPECT_EQ(wayland, GraphicalSession::wayland()) << name;
        // On Wayland the rows follow the portal's report; without one the
        // helper has not reported yet, and Xorg may not even be installed.
        auto const said = Texts::screenNeeded().detail + " " + Texts::inputNeeded(false).detail +
                          " " + Texts::screenMissing();
        EXPECT_EQ(std::string::npos, said.find("Xorg")) << name << ": " << said;
        EXPECT_NE(std::string::npos, said.find("waiting for this computer's display"))
            << name << ": " << said;
    }
    ::unsetenv("XDG_SESSION_TYPE");
    ::unsetenv("WAYLAND_DISPLAY");
}

TEST(DrawingRule, AnXorgSessionIsOfferedWhenTheLoginScreenListsOne) {
    Support::Sandbox sandbox;
    auto const sessions = sandbox / "xsessions";
    // The folder does not exist yet, and that must read as no session, not as an error.
    EXPECT_FALSE(GraphicalSession::xorgOffered(sessions.c_str()));
    std::filesystem::create_directories(sessions);
    EXPECT_FALSE(GraphicalSession::xorgOffered(sessions.c_str()));
    Files::replace(sessions + "/README", "");
    Files::replace(sessions + "/.desktop", "");
    // Neither file counts: README lacks the ending, and ".desktop" has nothing before it. A
    // session needs a name and the ending, as the next file has.
    EXPECT_FALSE(GraphicalSession::xorgOffered(sessions.c_str()));
    Files::replace(sessions + "/gnome-xorg.desktop", "");
    EXPECT_TRUE(GraphicalSession::xorgOffered(sessions.c_str()));
}

TEST_F(Controller, OneGatherAtATime) {
    app.poll();
    // Dropped, because the first gather is still in flight. That lasts until its result has been
    // handled on the main loop, not just until the background part ends.
    app.poll();
    EXPECT_TRUE(app.polling());
    EXPECT_EQ(1u, fake.background.size());
    fake.settle();
    EXPECT_FALSE(app.polling());
    EXPECT_EQ(1, fake.gathers);
    EXPECT_EQ(1u, view.drawings.size());
    app.poll();
    fake.settle();
    // Two calls to poll before settling made one gather; one call after it makes the second.
    EXPECT_EQ(2, fake.gathers);
}

// Unlike poll, a change that comes during a gather is not dropped: that gather may have read the
// disk before the change.
TEST_F(Controller, AChangeOnDiskGathersNowOrOnceMoreAfterTheGatherInFlight) {
    app.changed();
    EXPECT_TRUE(app.polling());
    app.changed();
    app.changed();
    EXPECT_EQ(1u, fake.background.size()); // still one gather at a time
    fake.settle();
    // Three changes make two gathers. The first starts one at once, and the two that follow share
    // a single repeat.
    EXPECT_EQ(2, fake.gathers);
    EXPECT_FALSE(app.polling());
}

TEST_F(Controller, TheHelperIsStartedOnceIfItWasStoppedAtTheFirstGather) {
    fake.snapshot = linkedSnapshot(std::nullopt);
    app.poll();
    fake.settle();
    EXPECT_EQ(1, fake.starts);
    EXPECT_TRUE(app.startedOnOpen());
    // The automatic start sets the start time, so the window says starting and not stopped.
    EXPECT_EQ(Texts::startingHelper(), view.drawings.back().summary);

    // Stopped again later: the user decides, through the Start button.
    fake.clock += 20;
    // 20 seconds on, the 12 seconds of the start are over and the helper is still stopped. The one
    // automatic start is used up, so the button appears instead.
    app.poll();
    fake.settle();
    EXPECT_EQ(1, fake.starts);
    EXPECT_TRUE(view.drawings.back().startShown);
}

TEST_F(Controller, NothingIsStartedOrReinstalledWhileTheServiceManagerDoesNotAnswer) {
    fake.snapshot = linkedSnapshot(std::nullopt);
    // Without this flag, the same snapshot would trigger the automatic start, as the test before
    // shows.
    fake.snapshot.serviceAnswers = false;
    app.poll();
    fake.settle();
    fake.snapshot.starts = false; // another copy's job, as far as the file says
    fake.clock += 100;
    // Far more than 30 seconds have passed, so the spacing of reinstalls is not what holds this
    // one back.
    app.poll();
    fake.settle();
    EXPECT_EQ(0, fake.starts);
    EXPECT_TRUE(fake.installs.empty());
    // An unanswered gather must not use up the one automatic start; the last part of this test
    // still needs it.
    EXPECT_FALSE(app.startedOnOpen());
    EXPECT_EQ(Texts::serviceNotAnswering(), view.drawings.back().summary);

    // Once it answers and the helper is stopped, the one automatic start.
    fake.snapshot = linkedSnapshot(std::nullopt);
    app.poll();
    fake.settle();
    EXPECT_EQ(1, fake.starts);
}

TEST_F(Controller, EachRemovalOutcomeIsSaidAndOnlyACompleteOneEndsTheWindow) {
    using enum Agent::Removal;
    struct Case {
        Agent::Removal outcome;
        bool done;
        std::string sentence;
    };
    // `done` tells whether the window may end. A job that is still listed counts as removed; one
    // that refused to stop or is still enabled does not.
    Case const Cases[] = {
        {removed, true, Texts::removed()},
        {nothingInstalled, true, Texts::notInstalled()},
        {stillListed, true, Texts::removedStillListed()},
        {refused, false, Texts::removalRefused()},
        {stillEnabled, false, Texts::removalStillEnabled()},
    };
    for (auto const& [outcome, done, sentence] : Cases) {
        // A new world and controller for each outcome, since a completed removal leaves its
        // controller refusing further work.
        FakeWorld world;
        RecordingView shown;
        SetupApp controller(world.world(), shown);
        world.removal = outcome;
        controller.remove();
        world.settle();
        EXPECT_EQ(done ? 1 : 0, shown.removedShown) << sentence;
        EXPECT_EQ(done ? 0 : 1, shown.notRemovedShown) << sentence;
        EXPECT_EQ(std::vector<std::string>{sentence}, shown.said);
        // The flag stays set after a completed removal, which keeps the controller quiet from then
        // on, and is cleared when the window has to go on.
        EXPECT_EQ(done, controller.removing()) << sentence;
    }
}

TEST_F(Controller, AHelperRunningAtTheFirstGatherIsNeverStartedAutomatically) {
    linkedAndRunning();
    app.poll();
    fake.settle();
    // The helper stops after a first gather that saw it running. The automatic start belongs to
    // that first gather alone, so someone who stops the helper later is not overruled.
    fake.snapshot.pid.reset();
    app.poll();
    fake.settle();
    EXPECT_EQ(0, fake.starts);
}

TEST_F(Controller, AJobOfAnotherCopyIsReinstalledAtOnceThenAtMostEvery30Seconds) {
    // A saved relay with `starts` false: a job exists and even runs as pid 7, but it starts
    // another copy.
    fake.snapshot = {{}, "relay", false, 7, false, false};
    // Pairs of seconds since the start and installs so far. The gap must exceed 30 seconds, so 30
    // gives nothing and 30.001 gives the second install. The next gap counts from there: 59 is
    // 28.999 seconds later, too soon, and 61 is 30.999 later, which gives the third.
    std::pair<double, size_t> const Steps[] = {{0, 1},      {10, 1}, {30, 1},
                                               {30.001, 2}, {59, 2}, {61, 3}};
    double const start = fake.clock;
    for (auto const& [after, installs] : Steps) {
        fake.clock = start + after;
        app.poll();
        fake.settle();
        EXPECT_EQ(installs, fake.installs.size()) << after;
    }
    EXPECT_EQ("relay", fake.installs.front());
}

TEST(ReplacedCopy, AWindowWhoseCopyWentAwayNeitherWritesNorStartsTheJobAndSaysSo) {
    // Each snapshot would make a window in place act by itself. A copy
    // replaced by an update leaves one to open again, a deleted one none.
    std::pair<char const*, Snapshot> const Cases[] = {
        {"a job of another copy", {{}, "relay", false, 7, false}},
        {"this copy's job, stopped", linkedSnapshot(std::nullopt)},
    };
    // Both snapshots are tried twice, once as a replaced copy and once as a deleted one.
    for (auto const& [named, snapshot, gone] :
         {std::tuple{Cases[0].first, Cases[0].second, false},
          std::tuple{Cases[1].first, Cases[1].second, false},
          std::tuple{Cases[0].first, Cases[0].second, true},
          std::tuple{Cases[1].first, Cases[1].second, true}}) {
        std::string const name = std::string(named) + (gone ? ", deleted" : ", replaced");
        std::string const said = gone ? Texts::removedWhileOpen() : Texts::updatedWhileOpen();
        FakeWorld fake;
        RecordingView view;
        SetupApp app(fake.world(), view);
        fake.snapshot = snapshot;
        // Set after the controller was built but before its first poll, so that the first gather
        // already finds the copy out of place.
        fake.inPlace = false;
        fake.gone = gone;
        app.poll();
        fake.settle();
        // And nothing the user can reach acts either.
        app.start();
        app.link("DEMO-2026");
        app.startInstall();
        app.changeCode();
        // Removal too: the copy in place now is the update, not this one.
        app.remove();
        fake.clock += 100;
        // A second look 100 seconds later, past both the 12 and the 30 seconds, shows that the
        // automatic actions were dropped and not just delayed.
        app.poll();
        fake.settle();
        EXPECT_TRUE(fake.installs.empty()) << name;
        EXPECT_TRUE(fake.lookups.empty()) << name;
        // Covers renewals, restarts, install runs and removals, which all write an event. A start
        // writes none, so its counter is checked apart.
        EXPECT_TRUE(fake.events.empty()) << name;
        EXPECT_EQ(0, fake.starts) << name;
        ASSERT_FALSE(view.drawings.empty()) << name;
        EXPECT_EQ(said, view.drawings.back().summary) << name;
        EXPECT_FALSE(view.drawings.back().startShown) << name;
        EXPECT_FALSE(view.drawings.back().codeEntry) << name;
        EXPECT_FALSE(view.drawings.back().removeShown) << name;
    }
}

TEST_F(Controller, ADeletedCopyThatADownloadPutsBackReadsAsUpdated) {
    fake.snapshot = linkedSnapshot(7);
    fake.inPlace = false;
    // The copy stays out of place in both looks and just `gone` changes, so it must be read anew
    // at each gather and not kept from the first.
    std::pair<bool, char const*> const Looks[] = {{true, Texts::removedWhileOpen()},
                                                  {false, Texts::updatedWhileOpen()}};
    for (auto const& [gone, said] : Looks) {
        fake.gone = gone;
        app.poll();
        fake.settle();
        ASSERT_FALSE(view.drawings.empty());
        EXPECT_EQ(said, view.drawings.back().summary) << gone;
    }
}

TEST_F(Controller, KeepAliveWaitsForReadinessARelayAndNoLinkOrInstall) {
    struct Case {
        char const* name;
        bool ready;
        std::optional<std::string> relay;
    };
    Case const Cases[] = {{"not ready", false, "relay"}, {"no relay", true, std::nullopt}};
    for (auto const& [name, ready, relay] : Cases) {
        fake.ready = ready;
        // Two calls for the two things keep-alive can do: with false the job belongs to another
        // copy and would be reinstalled, with true it is this copy's, stopped, and would be
        // started.
        app.keepRunning(relay, false, std::nullopt);
        app.keepRunning(relay, true, std::nullopt);
        fake.settle();
        EXPECT_TRUE(fake.installs.empty()) << name;
        EXPECT_EQ(0, fake.starts) << name;
    }
    fake.ready = true;
    app.startInstall(); // installing until the queued run is let go
    app.keepRunning("relay", false, std::nullopt);
    app.keepRunning("relay", true, std::nullopt);
    // Checked without settling, because settling would end the install that is supposed to block
    // both calls.
    EXPECT_TRUE(fake.installs.empty());
    EXPECT_EQ(0, fake.starts);
}

TEST_F(Controller, InstallProgressReachesTheRowOnceForEachNewTextAndAFailureOffersTryAgain) {
    fake.ready = false;
    // The third text repeats the second, as a download reports more often than its megabyte count
    // changes. Five reports therefore make four progress texts.
    fake.installReports = {"Downloading…", "Downloading (0 of 61 MB)…", "Downloading (0 of 61 MB)…",
                           "Downloading (1 of 61 MB)…", "Unpacking…"};
    fake.installFailure = "The download stopped. Check your internet connection and try again.";
    app.startInstall();
    app.startInstall(); // "Try again" during a run is ignored
    // The row has a text before the queued run has begun, so the click shows an effect at once.
    EXPECT_EQ(Texts::starting(), app.state().installProgress);
    fake.settle();
    EXPECT_EQ((std::vector<std::string>{"Downloading…", "Downloading (0 of 61 MB)…",
                                        "Downloading (1 of 61 MB)…", "Unpacking…"}),
              view.progress);
    EXPECT_FALSE(app.state().installing);
    auto const& row = view.drawings.back().install;
    EXPECT_EQ(StepStatus::failed, row.status);
    EXPECT_EQ(*fake.installFailure, row.detail);
    EXPECT_EQ(Texts::tryAgain(), row.button);

    fake.installFailure.reset();
    fake.ready = true;
    app.startInstall();
    fake.settle();
    // The successful run also clears the earlier error; if that stayed, the row would keep showing
    // the failure.
    EXPECT_EQ(std::nullopt, app.state().installError);
    EXPECT_EQ(StepStatus::done, view.drawings.back().install.status);
}

TEST_F(Controller, ACodeIsNormalisedAndLookedUpOnceAtATime) {
    app.link("w3ht 9znb");
    // Ignored, since the first lookup has not answered. The one recorded code is the first one, in
    // its normalised form.
    app.link("W3HT-9ZNB");
    EXPECT_EQ(std::vector<std::string>{"W3HT-9ZNB"}, fake.lookups);
    EXPECT_TRUE(app.state().linking);

    // Plays the service's answer. The install of the job follows as queued work, so nothing can be
    // checked before settling.
    fake.lookupCompletion({Agent::Lookup::relay, "wss://relay"});
    fake.settle();
    EXPECT_EQ(std::vector<std::string>{"wss://relay"}, fake.installs);
    EXPECT_FALSE(app.state().linking);
    EXPECT_EQ(std::nullopt, app.state().linkError);
    EXPECT_EQ(1, view.cleared);
    // A link starts the helper as well. The recorded time gives it the same 12 seconds as a start
    // before it is called stopped.
    EXPECT_EQ(fake.clock, app.state().lastStart);
}

TEST_F(Controller, LinkFailuresSayWhyAndKeepTheTypedCode) {
    // One character short, so it is refused at once: no lookup is made and linking never begins.
    app.link("W3HT-9ZN");
    EXPECT_TRUE(fake.lookups.empty());
    EXPECT_EQ(Texts::malformedCode(), app.state().linkError);
    EXPECT_FALSE(app.state().linking);

    struct Case {
        Agent::Lookup lookup;
        bool installs;
        std::string message;
    };
    // The first two never get as far as the job's install. In the third the relay is found but the
    // install fails, and the message must say that linking worked and starting did not.
    Case const Cases[] = {
        {{Agent::Lookup::unknownCode, ""}, true, Texts::unknownCode("service.test")},
        {{Agent::Lookup::offline, ""}, true, Texts::unreachable("service.test")},
        {{Agent::Lookup::relay, "r"}, false, Texts::linkedButNotStarted()},
    };
    for (auto const& [lookup, installs, message] : Cases) {
        fake.installSucceeds = installs;
        app.link("W3HT-9ZNB");
        fake.lookupCompletion(lookup);
        fake.settle();
        EXPECT_EQ(message, app.state().linkError);
        EXPECT_EQ(message, view.drawings.back().link.detail);
        EXPECT_TRUE(view.drawings.back().link.warning);
    }
    // Not once in all these failures is the entry emptied, so the user can correct the code that
    // was typed.
    EXPECT_EQ(0, view.cleared);
}

TEST_F(Controller, AtStartAnEarlierJobIsRenewedAndAfterAnUpdateOnlyARunningHelperRestarts) {
    struct Case {
        char const* name;
        bool updated;
        bool renews;
        std::optional<int32_t> pid;
        std::vector<std::string> events;
        bool replacedHelper = false;
    };
    // A renewal is tried each time. A restart follows when a process runs, the copy was updated or
    // the helper's program replaced, and the renewal did not already restart the job.
    Case const Cases[] = {
        {"opened", false, false, 4242, {"renew"}},
        {"updated, helper running", true, false, 4242, {"renew", "restart"}},
        {"updated, no helper", true, false, std::nullopt, {"renew"}},
        {"an earlier version's job, renewed and so restarted", true, true, 4242, {"renew"}},
        {"opened after an update that never said so",
         false,
         false,
         4242,
         {"renew", "restart"},
         true},
    };
    for (auto const& [name, updated, renews, pid, events, replacedHelper] : Cases) {
        FakeWorld world;
        RecordingView drawn;
        world.renews = renews;
        world.agentReplaced = replacedHelper;
        world.pid = pid;
        // Both the snapshot and world.pid get the pid, so the later gather agrees with what the
        // restart decision saw.
        world.snapshot = linkedSnapshot(pid);
        SetupApp opened(world.world(), drawn);
        opened.begin(updated);
        // The first drawing comes at once, from the saved relay alone.
        ASSERT_EQ(1u, drawn.drawings.size()) << name;
        // The link row is done before a gather has run: this drawing is made from the glance,
        // which knows the relay and whose job it is.
        EXPECT_EQ(StepStatus::done, drawn.drawings[0].link.status) << name;
        EXPECT_EQ(0, world.gathers) << name;
        world.settle();
        EXPECT_EQ(events, world.events) << name;
        EXPECT_LE(1, world.gathers) << name; // the poll comes once the job is in order
    }
    // Not installed yet: the install starts at once.
    fake.ready = false;
    app.begin(false);
    EXPECT_TRUE(app.state().installing);
}

// The lookup stays unanswered for the whole test. A keep-alive install now would write the old
// relay just as a new one is being fetched.
TEST_F(Controller, KeepAliveWaitsForALinkInFlight) {
    app.link("W3HT-9ZNB");
    app.keepRunning("old relay", false, std::nullopt);
    app.keepRunning("old relay", true, std::nullopt);
    fake.settle();
    EXPECT_TRUE(fake.installs.empty());
    EXPECT_EQ(0, fake.starts);
}

TEST_F(Controller, ASuccessfulLinkEndsEditingTheCode) {
    linkedAndRunning();
    // On a linked computer this opens the entry again. The link itself stays in place until a new
    // code succeeds.
    app.changeCode();
    EXPECT_TRUE(app.state().editingCode);
    app.link("W3HT-9ZNB");
    fake.lookupCompletion({Agent::Lookup::relay, "new"});
    fake.settle();
    EXPECT_FALSE(app.state().editingCode);
    EXPECT_FALSE(view.drawings.back().codeEntry);
}

TEST_F(Controller, RemovalWaitsOutALinkInFlightSoALateAnswerCannotUndoIt) {
    linkedAndRunning();
    app.link("W3HT-9ZNB");
    app.remove();
    // The second click is ignored: the removal is announced once and, further down, carried out
    // once.
    app.remove();
    EXPECT_EQ(1, view.removingShown);
    fake.settle();
    EXPECT_TRUE(fake.events.empty()); // the lookup has not answered yet
    // Taken while the removal waits for the lookup. The end of the test compares against it to
    // show that nothing was drawn after this point.
    auto const drawings = view.drawings.size();

    fake.lookupCompletion({Agent::Lookup::relay, "late"});
    fake.settle();
    // The late answer still installs its job, and the removal follows. The other way round, the
    // job would be back after the user had removed it.
    EXPECT_EQ((std::vector<std::string>{"install late", "uninstall"}), fake.events);
    EXPECT_EQ(1, view.removedShown);
    // Nothing more happens on the window or to the job once removal began.
    app.poll();
    app.start();
    app.link("W3HT-9ZNB");
    app.startInstall();
    app.keepRunning("late", false, std::nullopt);
    fake.settle();
    EXPECT_EQ(drawings, view.drawings.size());
    EXPECT_EQ(0, fake.starts);
    EXPECT_EQ(1u, fake.lookups.size());
    // Still the two events from above, so neither the install nor the keep-alive call reached the
    // job.
    EXPECT_EQ(2u, fake.events.size());
}

TEST_F(Controller, RemovalWaitsOutAnInstallInFlight) {
    fake.ready = false;
    app.startInstall();
    app.remove();
    fake.settle();
    // The install was queued first and is allowed to finish, so the removal also takes away what
    // it put down.
    EXPECT_EQ((std::vector<std::string>{"install run", "uninstall"}), fake.events);
    EXPECT_EQ(1, view.removedShown);
}

TEST_F(Controller, ARemovalThatCouldNotStopTheJobSaysSoAndTheWindowGoesOn) {
    linkedAndRunning();
    fake.removal = Agent::Removal::refused;
    app.remove();
    EXPECT_TRUE(app.removalUnderWay());
    fake.settle();
    EXPECT_EQ(0, view.removedShown);
    EXPECT_EQ(1, view.notRemovedShown);
    // The refusal ends the removal, and the controller takes work again. If this stayed set, the
    // poll and the second try below would be ignored.
    EXPECT_FALSE(app.removalUnderWay());
    // Drawn again, and usable: a second try reaches the job once more.
    auto const drawings = view.drawings.size();
    app.poll();
    fake.settle();
    EXPECT_EQ(drawings + 1, view.drawings.size());
    fake.removal = Agent::Removal::removed;
    app.remove();
    fake.settle();
    EXPECT_EQ((std::vector<std::string>{"uninstall", "uninstall"}), fake.events);
    EXPECT_EQ(1, view.removedShown);
    // Two flags that differ at the end: removalUnderWay() is true just while the removal runs,
    // removing() stays true once it has succeeded.
    EXPECT_FALSE(app.removalUnderWay());
    EXPECT_TRUE(app.removing()); // and nothing happens any more
}

TEST_F(Controller, TheAccountPageAndTheSettingsOpenThroughTheWorld) {
    // The address is built from the world's service host. These three calls reach the world at
    // once, so no settling is needed.
    app.openAccountPage();
    app.openScreenSettings();
    app.openInputSettings();
    EXPECT_EQ((std::vector<std::string>{"https://service.test/studio/account", "screen settings",
                                        "input settings"}),
              fake.opened);
}

TEST_F(Controller, WithAPortalTheRowsButtonsHaveTheDesktopAskAndTheWindowLooksAgain) {
    linkedAndRunning(false, false);
    app.poll();
    fake.settle();
    app.screenAction();
    app.inputAction();
    EXPECT_EQ((std::vector<std::string>{"screen settings", "input settings"}), fake.opened);

    fake.opened.clear();
    // A default report is enough: its presence, not its content, switches both buttons from
    // opening settings to asking the desktop.
    fake.snapshot.permissions.portal = Permissions::PortalReport{};
    app.poll();
    fake.settle();
    int const gathers = fake.gathers;
    app.screenAction();
    EXPECT_TRUE(fake.opened.empty()); // off the main loop
    fake.settle();
    EXPECT_EQ((std::vector<std::string>{"portal question"}), fake.opened);
    // Once the supervisor has been told, the window looks again by itself, so the open question is
    // shown without waiting for the next poll.
    EXPECT_EQ(gathers + 1, fake.gathers);

    // A supervisor that was not told changes nothing to look at.
    fake.supervisorListens = false;
    app.inputAction();
    fake.settle();
    EXPECT_EQ((std::vector<std::string>{"portal question", "portal question"}), fake.opened);
    // The question was tried, as the list above shows, but no gather followed because the
    // supervisor was not reached.
    EXPECT_EQ(gathers + 1, fake.gathers);
}

TEST_F(Controller, ADamagedCopySaysSoInsteadOfLookingTheCodeUp) {
    // A text here means that the copy is damaged and is also the sentence to show. The check comes
    // before the lookup, so no code is sent for a copy that could not finish the link.
    fake.damaged = Texts::damagedCopy();
    app.link("W3HT-9ZNB");
    fake.settle();
    EXPECT_TRUE(fake.lookups.empty());
    EXPECT_EQ(Texts::damagedCopy(), view.drawings.back().link.detail);
}

TEST_F(Controller, WorkThatReturnsAfterTheControllerIsGoneIsDropped) {
    // Declared outside the block, so the queues and the view are still there after the controller
    // has been destroyed.
    FakeWorld world;
    RecordingView drawn;
    {
        SetupApp gone(world.world(), drawn);
        gone.poll();
        // Run in place and left in the queue. The settle below therefore runs the background half
        // once more, and the main-loop half it posted, both after the controller has gone; neither
        // may draw or touch it.
        world.background.front()(); // the gather finishes after the window went
    }
    world.settle();
    EXPECT_TRUE(drawn.drawings.empty());
}

} // namespace
