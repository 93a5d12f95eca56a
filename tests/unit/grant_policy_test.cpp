// What the desktop module asks, restores and stores, without a bus.

#include "core/files.h"
#include "desktop/grant_policy.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace GrantPolicy;
using GrantStore::Grant;
using Steps = std::vector<Step>;

// In the cases below the second number decides about control: with 0 it is not asked for, with 1
// it is a step of its own, with 2 one step covers screen and control and one token brings both
// back. The first number matters for tokens: 4 and 5 store them, 3 does not.
constexpr Portal Gnome43{4, 1}; ///< remembers the screen, forgets control
constexpr Portal Remembering{5, 2};
constexpr Portal ScreenOnly{4, 0};

// The defaults describe a fresh question that ended without a token and without devices, so a case
// spells out only what departs from that.
Ended ended(Kind kind, Outcome outcome, bool restoring = false,
            std::optional<std::string> token = std::nullopt, bool devices = false) {
    return {kind, outcome, restoring, std::move(token), devices};
}

// The screen's own token goes second; the first place is for a token that covers screen and
// control together. The last flag records whether control was allowed, which decides if a new
// login asks for it again.
Grant screenGrant(bool control) {
    return {std::nullopt, "screen-token", true, control};
}

TEST(GrantPolicy, PlansWhatToOpenAtEachOccasion) {
    struct Case {
        char const* what;
        Occasion occasion;
        Portal portal;
        Grant stored;
        // Keeps a restart from repeating the control question: on Gnome43 with control allowed,
        // false gives Screen and ControlAtLogin, true gives Screen alone. An explicit ask goes
        // ahead regardless, as "an ask for control only" shows.
        bool askedThisLogin;
        // Screen first, then control. What is held drops out of the plan, except where one step
        // covers both: on Remembering, a held screen without control still plans Both.
        Held held;
        Steps expected;
    };
    Step const Screen{Kind::screen};
    Step const ControlInAsk{Kind::control, false, true};
    // Differs from ControlInAsk in the second value alone, so a plan that takes one occasion for
    // the other fails the comparison.
    Step const ControlAtLogin{Kind::control, true, true};
    Step const Both{Kind::both};
    Case const Cases[] = {
        {"nothing stored: nothing restored", Occasion::restore, Gnome43, {}, false, {}, {}},
        {"a new login: the screen, then control once",
         Occasion::restore,
         Gnome43,
         screenGrant(true),
         false,
         {},
         {Screen, ControlAtLogin}},
        {"a restart in the same login: the screen only",
         Occasion::restore,
         Gnome43,
         screenGrant(true),
         true,
         {},
         {Screen}},
        {"control declined: a new login asks nothing",
         Occasion::restore,
         Gnome43,
         screenGrant(false),
         false,
         {},
         {Screen}},
        {"control still held: not asked",
         Occasion::restore,
         Gnome43,
         screenGrant(true),
         false,
         {false, true},
         {Screen}},
        {"no control offered",
         Occasion::restore,
         ScreenOnly,
         screenGrant(true),
         false,
         {},
         {Screen}},
        {"remembered control comes back with the screen",
         Occasion::restore,
         Remembering,
         {"both-token", std::nullopt, true, true},
         false,
         {},
         {Both}},
        {"the first ask: both questions",
         Occasion::ask,
         Gnome43,
         {},
         false,
         {},
         {Screen, ControlInAsk}},
        {"an ask for control only",
         Occasion::ask,
         Gnome43,
         screenGrant(false),
         true,
         {true, false},
         {ControlInAsk}},
        {"an ask with all held: nothing",
         Occasion::ask,
         Gnome43,
         screenGrant(true),
         true,
         {true, true},
         {}},
        {"an ask without control offered", Occasion::ask, ScreenOnly, {}, false, {}, {Screen}},
        {"an ask where control is remembered",
         Occasion::ask,
         Remembering,
         {},
         false,
         {true, false},
         {Both}},
        {"an ask where all is held and remembered",
         Occasion::ask,
         Remembering,
         {},
         false,
         {true, true},
         {}},
    };
    for (auto const& c : Cases) {
        // Vectors compare in order, so the screen has to come before control, not merely be in the
        // plan.
        EXPECT_EQ(c.expected, plan(c.occasion, c.portal, c.stored, c.askedThisLogin, c.held))
            << c.what;
    }
}

TEST(GrantPolicy, StoresWhatAnAnswerLeaves) {
    struct Case {
        char const* what;
        Portal portal;
        Grant stored;
        // The same answer counts differently in a restore. Cancelled while restoring the screen
        // clears the token and the granted flag but leaves control as it was; for the control
        // question, cancelled only turns control off.
        Ended end;
        std::optional<Grant> expected; ///< absent: the file stays as it is
    };
    // Empty braces mean two things here: as the stored grant, a Grant with its defaults; as the
    // expected result, an absent optional, so no write. Only a real change yields a Grant:
    // declining control turns screenGrant(true) into screenGrant(false), but over
    // screenGrant(false) it gives nothing. Interrupted and failed leave even a restored token in
    // place.
    Case const Cases[] = {
        {"the screen granted and remembered",
         Gnome43,
         {},
         ended(Kind::screen, Outcome::granted, false, "t1"),
         Grant{std::nullopt, "t1", true, false}},
        {"granted once: nothing to restore",
         Gnome43,
         {},
         ended(Kind::screen, Outcome::granted),
         {}},
        {"a restore stores the new single-use token", Gnome43, screenGrant(true),
         ended(Kind::screen, Outcome::granted, true, "t2"), Grant{std::nullopt, "t2", true, true}},
        {"control granted is recorded", Gnome43, screenGrant(false),
         ended(Kind::control, Outcome::granted, false, std::nullopt, true), screenGrant(true)},
        {"control granted without both devices is not", Gnome43, screenGrant(true),
         ended(Kind::control, Outcome::granted, false, std::nullopt, false), screenGrant(false)},
        {"control declined is recorded", Gnome43, screenGrant(true),
         ended(Kind::control, Outcome::cancelled), screenGrant(false)},
        {"control declined again changes nothing", Gnome43, screenGrant(false),
         ended(Kind::control, Outcome::cancelled), std::nullopt},
        {"a restore the user refused drops the grant", Gnome43, screenGrant(true),
         ended(Kind::screen, Outcome::cancelled, true),
         Grant{std::nullopt, std::nullopt, false, true}},
        {"a refusal without a token stored keeps the file",
         Gnome43,
         {},
         ended(Kind::screen, Outcome::denied),
         std::nullopt},
        {"a backend that broke off is not the user's refusal", Gnome43, screenGrant(true),
         ended(Kind::screen, Outcome::interrupted, true), std::nullopt},
        {"nor is one that broke off the control question", Gnome43, screenGrant(true),
         ended(Kind::control, Outcome::interrupted), std::nullopt},
        {"a failure changes nothing", Gnome43, screenGrant(true),
         ended(Kind::screen, Outcome::failed, true), std::nullopt},
        {"a rejected token is dropped", Gnome43, screenGrant(true),
         ended(Kind::screen, Outcome::rejectedToken, true),
         Grant{std::nullopt, std::nullopt, false, true}},
        {"both remembered in one token",
         Remembering,
         {},
         ended(Kind::both, Outcome::granted, false, "b1", true),
         Grant{"b1", std::nullopt, true, true}},
        {"older portals: no token asked, none stored",
         Portal{3, 1},
         {},
         ended(Kind::screen, Outcome::granted, false, "ignored"),
         std::nullopt},
    };
    for (auto const& c : Cases) {
        EXPECT_EQ(c.expected, store(c.portal, c.stored, c.end)) << c.what;
    }
}

TEST(GrantPolicy, ResponseCodesAndTheirAnswers) {
    using DesktopModule::Answer;
    // The codes 0 to 2 are the responses a portal request can end with; 3 lies beyond them and has
    // to come out as a failure, not as an answer by the user.
    const std::pair<uint32_t, Answer> Cases[] = {
        {0, Answer::granted},
        {1, Answer::cancelled},
        // "Ended some other way": the backend crashed right after Share.
        {2, Answer::interrupted},
        {3, Answer::failed},
    };
    for (auto const& [code, answer] : Cases) {
        EXPECT_EQ(answer, answerFor(outcomeOfCode(code))) << code;
    }
    // Walks the name table itself, so an answer added there is checked in both directions without
    // a change here. Two answers sharing one name would fail, since a name can lead back to only
    // one of them.
    for (auto const& [answer, name] : DesktopModule::answerNames) {
        EXPECT_EQ(answer, DesktopModule::answerNamed(name)) << name;
        EXPECT_STREQ(name, DesktopModule::nameOf(answer));
    }
}

TEST(GrantStore, ReadsWhatItWroteAndNothingElse) {
    Support::Sandbox sandbox;
    auto const file = sandbox / "grant.json";
    Grant const written{"4c6f1f4e-3b1e-4d43-9a4e-0e7f1f6a2b10", std::nullopt, true, false};
    ASSERT_TRUE(GrantStore::write(file, written));
    // The read result is optional: a failed read is empty and so never equals the grant written.
    EXPECT_EQ(written, GrantStore::read(file));

    // Values of the wrong type do not spoil the whole file: a number as the token reads as an
    // empty Grant. Only content that is not a JSON object, such as an array or plain text, reads
    // as no grant at all.
    const std::pair<char const*, std::optional<Grant>> Cases[] = {
        // Files from before control was recorded: control was asked at
        // each login, as for a user who allowed it.
        {R"({"granted":true,"screen_token":"a"})", Grant{std::nullopt, "a", true, true}},
        {R"({"granted":true,"screen_token":"a","control":false})",
         Grant{std::nullopt, "a", true, false}},
        {R"({"granted":"yes","restore_token":"","control":"no"})", Grant{}},
        {R"({"restore_token":7,"control":false})", Grant{}},
        {"[true]", std::nullopt},
        {"not json", std::nullopt},
    };
    // One path is rewritten for each case, so a result remembered from the previous content would
    // show up as a mismatch.
    for (auto const& [content, expected] : Cases) {
        Files::replace(file, content);
        EXPECT_EQ(expected, GrantStore::read(file)) << content;
    }
    EXPECT_FALSE(GrantStore::read(sandbox / "missing.json"));

    // A FIFO at the path is no grant, and reading it waits for nobody.
    auto const fifo = sandbox / "fifo.json";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    EXPECT_FALSE(GrantStore::read(fifo));
    // Marking must not wait either: a plain open for writing blocks on a FIFO until somebody
    // reads, and nobody does here.
    GrantStore::mark(fifo);
    EXPECT_TRUE(GrantStore::marked(fifo));

    auto const mark = sandbox / "asked";
    // Looked at before marking, so that the true below can only come from the mark.
    EXPECT_FALSE(GrantStore::marked(mark));
    GrantStore::mark(mark);
    EXPECT_TRUE(GrantStore::marked(mark));
}

} // namespace
