/*
 * Checks how Permissions turns a probe's printed output and a JSON status file into a State, a
 * portal report and a relay report. The file tests write one sandbox file anew for each case, then
 * hand the reader its path, the job's number and a fixed time, so no result depends on the real
 * clock. A status file counts only when its supervisor number equals the job and it is less than
 * 150 seconds old. Otherwise the reader answers with a default State or an unknown relay.
 */
#include "helper/permissions.h"
#include "support/sandbox.h"

#include <fstream>
#include <gtest/gtest.h>

namespace Permissions {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// State. Without it a failed comparison would show the raw bytes of the object.
void PrintTo(State const& state, std::ostream* out) {
    *out << "screen=" << state.screen << " input=" << state.input;
    // The portal part is printed only where there is one. The answer is a scoped enum with no
    // stream output of its own here, hence the cast to its number.
    if (state.portal) {
        *out << " portal=" << static_cast<int>(state.portal->answer) << "/" << state.portal->asks
             << "/" << state.portal->controlOffered << "/" << state.portal->controlRemembered;
    }
}
} // namespace Permissions

namespace {

using Permissions::PortalAnswer;
using Permissions::PortalReport;
using Permissions::State;

TEST(Permissions, ProbeOutputIsReadByItsMarkers) {
    // Output without the markers, be it empty or an error message, gives the default State, so a
    // probe that could not start grants nothing.
    const std::pair<std::string, State> Cases[] = {
        {"screen=1 input=1\n", {true, true, std::nullopt}},
        {"screen=0 input=1\n", {false, true, std::nullopt}},
        {"screen=1 input=0\n", {true, false, std::nullopt}},
        {"", {}},
        {"The program x could not be started: No such file or directory", {}},
    };
    for (auto const& [output, expected] : Cases) {
        EXPECT_EQ(expected, Permissions::fromOutput(output)) << output;
    }
}

TEST(Permissions, StatusFileIsTrustedOnlyFromTheJobAndWhileFresh) {
    Support::Sandbox sandbox;
    auto const path = sandbox / "status.json";
    // The half second is exact in a double and survives the six decimals of std::to_string, so an
    // age of 150 reaches the reader as exactly 150.
    double const now = 1'800'000'000.5;
    auto const status = [&](std::string const& json) {
        // Truncation removes the previous case's text, and the temporary stream closes here,
        // before the reader opens the file.
        std::ofstream(path, std::ios::trunc) << json;
    };
    // A negative age gives a time after now: at(-30) is 30 seconds ahead.
    auto const at = [&](double age) { return std::to_string(now - age); };

    struct Case {
        std::string json;
        std::optional<int32_t> job;
        State expected;
    };
    // The age limit is exclusive: 149 is accepted, 150 is not. The supervisor must be a JSON
    // integer, so 42.0 and "42" do not match job 42, and without a job nothing matches. The two
    // permissions are read separately: a missing input leaves screen true, while "yes" and 1 are
    // no booleans and count as false.
    const Case Cases[] = {
        {R"({"screen":true,"input":true,"supervisor":42,"agent":7,"time":)" + at(149) + "}",
         42,
         {true, true, std::nullopt}},
        {R"({"screen":true,"input":true,"supervisor":42,"agent":7,"time":)" + at(150) + "}",
         42,
         {}},
        {R"({"screen":true,"input":false,"supervisor":42,"time":)" + at(-30) + "}",
         42,
         {true, false, std::nullopt}}, // a time in the future counts as fresh
        {R"({"screen":true,"input":true,"supervisor":42,"time":)" + at(1) + "}", 43, {}},
        {R"({"screen":true,"input":true,"supervisor":42,"time":)" + at(1) + "}", std::nullopt, {}},
        {R"({"screen":true,"supervisor":42,"time":)" + at(1) + "}",
         42,
         {true, false, std::nullopt}},
        {R"({"screen":"yes","input":1,"supervisor":42,"time":)" + at(1) + "}", 42, {}},
        {R"({"screen":true,"input":true,"supervisor":42.0,"time":)" + at(1) + "}", 42, {}},
        {R"({"screen":true,"input":true,"supervisor":"42","time":)" + at(1) + "}", 42, {}},
        {R"({"screen":true,"input":true,"time":)" + at(1) + "}", 42, {}},
        {R"({"screen":true,"input":true,"supervisor":42})", 42, {}},
        {R"({"screen":true,"input":true,"supervisor":42,"time":"now"})", 42, {}},
        {R"([{"screen":true,"input":true,"supervisor":42}])", 42, {}},
        {"not json", 42, {}},
        {"", 42, {}},
    };
    for (auto const& [json, job, expected] : Cases) {
        status(json);
        EXPECT_EQ(expected, Permissions::readStatus(path, job, now)) << json;
    }
    EXPECT_EQ(State{}, Permissions::readStatus(sandbox / "missing.json", 42, now));
}

TEST(Permissions, StatusFileCarriesThePortalReportOnlyWhenTheSupervisorRunsOnWayland) {
    Support::Sandbox sandbox;
    auto const path = sandbox / "status.json";
    double const now = 1'800'000'000.5;
    // Ends right after the portal key's colon, so a case adds only the value and the closing
    // brace.
    auto const head = R"({"screen":true,"input":false,"supervisor":42,"time":)" +
                      std::to_string(now - 1) + R"(,"portal":)";
    struct Case {
        std::string portal; ///< the key's value; empty leaves the key out
        std::optional<PortalReport> expected;
    };
    // Missing or mistyped members fall back one by one: booleans to false, asks to 0. A count must
    // be a whole number that fits, so -1, 1.5 and 4294967296, which is 2 to the power of 32,
    // become 0 rather than being cut or wrapped. An empty object is still a report, with the
    // answer failed, while a string or null gives no report at all.
    const Case Cases[] = {
        {"", std::nullopt},
        {R"({"answer":"none","asks":0,"control":false,"remembered":false})",
         PortalReport{PortalAnswer::none, 0, false, false, false}},
        {R"({"answer":"asking","asks":2,"control":true,"remembered":false})",
         PortalReport{PortalAnswer::asking, 2, true, false, false}},
        {R"({"answer":"granted","asks":3,"control":true,"remembered":true})",
         PortalReport{PortalAnswer::granted, 3, true, true, false}},
        {R"({"answer":"granted","asks":2,"control":true,"elsewhere":true})",
         PortalReport{PortalAnswer::granted, 2, true, false, true}},
        {R"({"answer":"cancelled","asks":1,"control":true})",
         PortalReport{PortalAnswer::cancelled, 1, true, false, false}},
        {R"({"answer":"denied","asks":1})",
         PortalReport{PortalAnswer::denied, 1, false, false, false}},
        {R"({"answer":"interrupted","asks":1,"control":true})",
         PortalReport{PortalAnswer::interrupted, 1, true, false, false}},
        {R"({"answer":"unsupported"})",
         PortalReport{PortalAnswer::unsupported, 0, false, false, false}},
        {R"({"answer":"unavailable"})",
         PortalReport{PortalAnswer::unavailable, 0, false, false, false}},
        {R"({"answer":"failed"})", PortalReport{PortalAnswer::failed, 0, false, false, false}},
        // What this reader does not know is a failure, never a grant.
        {R"({"answer":"maybe","asks":1,"control":true})",
         PortalReport{PortalAnswer::failed, 1, true, false, false}},
        {R"({"answer":2})", PortalReport{PortalAnswer::failed, 0, false, false, false}},
        {R"({})", PortalReport{PortalAnswer::failed, 0, false, false, false}},
        {R"({"answer":"granted","asks":-1,"control":"yes","remembered":1})",
         PortalReport{PortalAnswer::granted, 0, false, false, false}},
        {R"({"answer":"granted","asks":4294967296})",
         PortalReport{PortalAnswer::granted, 0, false, false, false}},
        {R"({"answer":"granted","asks":1.5})",
         PortalReport{PortalAnswer::granted, 0, false, false, false}},
        {R"("granted")", std::nullopt},
        {"null", std::nullopt},
    };
    for (auto const& [portal, expected] : Cases) {
        // The case without a portal key needs its own text, since the shared head with no value
        // after it would not be valid JSON.
        std::ofstream(path, std::ios::trunc)
            << (portal.empty() ? R"({"screen":true,"input":false,"supervisor":42,"time":)" +
                                     std::to_string(now - 1) + "}"
                               : head + portal + "}");
        // Screen and input are expected unchanged in every case: a malformed portal value does not
        // cost the rest of the State.
        EXPECT_EQ((State{true, false, expected}), Permissions::readStatus(path, 42, now)) << portal;
    }
    // A stale or foreign file says nothing of the portal either.
    std::ofstream(path, std::ios::trunc) << head + R"({"answer":"granted"})" + "}";
    // The file was written with a time of now - 1, so reading it at now + 200 makes it 201 seconds
    // old.
    EXPECT_EQ(State{}, Permissions::readStatus(path, 42, now + 200));
    EXPECT_EQ(State{}, Permissions::readStatus(path, 43, now));
}

// The relay state rides on the same report, trusted on the same terms; only
// a fresh report without it (an older supervisor) sends the reader to the log.
TEST(Permissions, StatusFileRelayStateIsKnownOnlyFromAFreshReportOfTheJob) {
    using Permissions::RelayReport;
    Support::Sandbox sandbox;
    auto const path = sandbox / "status.json";
    double const now = 1'800'000'000.5;
    // The relay fragment brings its own trailing comma, so an empty one leaves the key out and the
    // JSON valid.
    auto const file = [&](std::string const& relay, double age, int supervisor = 42) {
        return R"({"screen":true,"input":true,"supervisor":)" + std::to_string(supervisor) +
               R"(,"agent":7,)" + relay + R"("time":)" + std::to_string(now - age) + "}";
    };
    struct Case {
        std::string json;
        std::optional<int32_t> job;
        RelayReport expected;
    };
    // A key that is present but no boolean, null included, is unknown. Unpublished is kept for a
    // missing key in a file that passes both the job and the age check, so the same file at 150
    // seconds or from supervisor 43 gives unknown.
    const Case Cases[] = {
        {file(R"("relay":true,)", 1), 42, RelayReport::up},
        {file(R"("relay":false,)", 1), 42, RelayReport::down},
        {file(R"("relay":null,)", 1), 42, RelayReport::unknown},
        {file(R"("relay":"up",)", 1), 42, RelayReport::unknown},
        {file(R"("relay":1,)", 1), 42, RelayReport::unknown},
        {file("", 1), 42, RelayReport::unpublished},
        {file(R"("relay":true,)", 149), 42, RelayReport::up},
        // Stale, foreign or no job at all: nothing is known, not even that
        // the log should be read.
        {file(R"("relay":true,)", 150), 42, RelayReport::unknown},
        {file("", 150), 42, RelayReport::unknown},
        {file(R"("relay":true,)", 1, 43), 42, RelayReport::unknown},
        {file("", 1, 43), 42, RelayReport::unknown},
        {file(R"("relay":true,)", 1), std::nullopt, RelayReport::unknown},
        {"not json", 42, RelayReport::unknown},
    };
    for (auto const& [json, job, expected] : Cases) {
        std::ofstream(path, std::ios::trunc) << json;
        EXPECT_EQ(expected, Permissions::readRelay(path, job, now)) << json;
    }
    // A missing file is unknown as well, not unpublished, because no report was read that could
    // lack the key.
    EXPECT_EQ(RelayReport::unknown, Permissions::readRelay(sandbox / "missing.json", 42, now));
}

} // namespace
