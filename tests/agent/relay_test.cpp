// The code lookup against the stand-in service, and the relay state from the
// supervisor's report or a job log.

#include "agent/agent.h"
#include "core/files.h"
#include "support/standin.h"

#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Agent::Lookup;

// Turns the callback interface into a blocking call: the callback fulfils the promise and get()
// waits for it. The answer may come before or after get() is reached, but it must come, or the
// test would hang.
Lookup lookUp(std::string const& code, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::promise<Lookup> answer;
    Agent::lookUp(
        code, [&](Lookup lookup) { answer.set_value(std::move(lookup)); }, timeout);
    return answer.get_future().get();
}

TEST(LookUp, TheServiceAnswerDecidesTheCase) {
    Support::Sandbox sandbox;
    // Has to stay alive for all the lookups, and useInThisProcess() must come before the first of
    // them.
    Support::Standin const standin(sandbox);
    standin.useInThisProcess();
    // unknownCode means that the service answered and the code leads to no usable relay; offline
    // means that no usable answer came, so the code itself may still be good. Only the first kind
    // says anything about the code.
    std::pair<std::string, Lookup> const Cases[] = {
        {"DEMO-2026", {Lookup::relay, "wss://127.0.0.1/relay/demo"}},
        {"SPCE-0001", {Lookup::relay, "relay with \"quotes\", spaces, % and $"}},
        {"EMPT-0000", {Lookup::unknownCode, ""}},
        {"NUMB-0000", {Lookup::unknownCode, ""}},
        {"NONE-0000", {Lookup::unknownCode, ""}},
        {"LIST-0000", {Lookup::unknownCode, ""}},
        {"BLNK-0000", {Lookup::unknownCode, ""}}, // an empty answer is still an answer
        {"CTRL-0000", {Lookup::unknownCode, ""}}, // a relay no job could carry
        {"LONG-0000", {Lookup::unknownCode, ""}},
        {"HUGE-0000", {Lookup::offline, ""}},     // no answer is that long: cut off
        {"GONE-0000", {Lookup::unknownCode, ""}}, // 404, whatever the body
        {"NOPE-0000", {Lookup::unknownCode, ""}},
        {"FAIL-0000", {Lookup::offline, ""}}, // 500
        {"XXXX-9999", {Lookup::unknownCode, ""}},
        {"a b&c=d#e", {Lookup::unknownCode, ""}}, // sent percent-encoded, answered like any code
    };
    for (auto const& [code, expected] : Cases) {
        EXPECT_EQ(expected, lookUp(code)) << code;
    }
}

TEST(LookUp, NoAnswerInTimeOrAnUntrustedServerIsOffline) {
    Support::Sandbox sandbox;
    Support::Standin const standin(sandbox);
    standin.useInThisProcess();
    // A steady clock, so that a change of the system time cannot upset the measurement.
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ((Lookup{Lookup::offline, ""}), lookUp("SLOW-0000", std::chrono::seconds(1)));
    // Allows slack over the timeout of one second but stays well below the default of 20, so a
    // timeout that was ignored would show.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
    EXPECT_EQ((Lookup{Lookup::offline, ""}), lookUp("DEMO-2026"));
}

TEST(LookUp, ResultTable) {
    struct Case {
        long status;
        std::optional<std::string> body;
        Lookup expected;
    };
    // A missing body differs from an empty one: status 200 without a body is offline, with "" it
    // is an unknown code. A 404 is an unknown code even if its body holds a relay, and 302 or 500
    // are offline even then.
    Case const Cases[] = {
        {0, std::nullopt, {Lookup::offline, ""}},
        {200, std::nullopt, {Lookup::offline, ""}},
        {200, "", {Lookup::unknownCode, ""}},
        {404, "", {Lookup::unknownCode, ""}},
        {500, "", {Lookup::offline, ""}},
        {200, R"({"relay":"r"})", {Lookup::relay, "r"}},
        {200, R"({"relay":"a\u0000b"})", {Lookup::unknownCode, ""}},
        {200, R"({"relay":""})", {Lookup::unknownCode, ""}},
        {200, "not json", {Lookup::unknownCode, ""}},
        {404, R"({"relay":"r"})", {Lookup::unknownCode, ""}},
        {500, R"({"relay":"r"})", {Lookup::offline, ""}},
        {302, R"({"relay":"r"})", {Lookup::offline, ""}},
    };
    for (auto const& [status, body, expected] : Cases) {
        EXPECT_EQ(expected, Agent::lookupResult(status, body))
            << status << " " << body.value_or("(none)");
    }
}

TEST(Relay, UsableOnlyAsShortPrintableText) {
    // The limit is 4096 bytes inclusive. Text beyond ASCII is allowed as whole UTF-8 sequences, so
    // \xC3\xA9 passes while a lone \xC3 does not. The explicit length of 8 keeps the zero byte,
    // where a plain literal would end at "nul".
    std::pair<std::string, bool> const Cases[] = {
        {"wss://127.0.0.1/relay/demo", true},
        {"relay with \"quotes\", spaces, % and $", true},
        {"r\xC3\xA9lais", true},
        {std::string(4096, 'r'), true},
        {std::string(4097, 'r'), false},
        {"", false},
        {"line\rbreak", false},
        {"line\nbreak", false},
        {"tab\there", false},
        {std::string("nul\0byte", 8), false},
        {"del\x7F", false},
        {"bad\xC3", false},
    };
    for (auto const& [relay, usable] : Cases) {
        // Names a failing case by its size, since several of the texts hold control characters or
        // are thousands of bytes long.
        EXPECT_EQ(usable, Agent::usableRelay(relay)) << relay.size() << " bytes";
    }
}

TEST(RelayUp, TheLaterOfTheTwoLinesInTheLastWindowWins) {
    Support::Sandbox sandbox;
    auto const log = sandbox / "agent.log";
    std::string const OneMegabyte(1'000'000, '.');
    // The last case puts a three-byte character at offset 65527 of 131064 bytes. A window of the
    // last 65536 bytes starts at 65528, on the second byte of that character, and the line at the
    // end must still be found. The case before it also shows that a final line needs no line
    // break.
    std::pair<std::string, bool> const Cases[] = {
        {"", false},
        {"relay up\n", true},
        {"relay dropped\n", false},
        {"relay up\nrelay dropped\n", false},
        {"relay dropped\nrelay up\n", true},
        {"relay up\n" + OneMegabyte + "\n", false}, // scrolled out of the window
        {OneMegabyte.substr(0, 500'000) + "relay dropped\n" + OneMegabyte.substr(0, 500'000) +
             "relay up",
         true},
        // A character cut at the window's start does not hide what follows.
        {std::string(65536 - 9, '.') + "\xE2\x82\xAC" + std::string(65536 - 2 - 9, '.') +
             "relay up\n",
         true},
    };
    // The cases share one path, so an answer remembered from the previous content would show up as
    // a wrong result.
    for (auto const& [content, up] : Cases) {
        Files::replace(log, content);
        EXPECT_EQ(up, Agent::relayUpIn(log)) << content.size() << " bytes";
    }
    EXPECT_FALSE(Agent::relayUpIn(sandbox / "missing.log"));
}

TEST(RelayUp, AFifoAtTheLogsPathIsNoLogAndHoldsNobody) {
    Support::Sandbox sandbox;
    auto const log = sandbox / "agent.log";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // plain open would hang the test.
    ASSERT_EQ(0, ::mkfifo(log.c_str(), 0600));
    EXPECT_FALSE(Agent::relayUpIn(log)); // at once: nothing writes into it
}

TEST(RelayUp, ALogThatGrowsInPlaceIsReadAgain) {
    Support::Sandbox sandbox;
    auto const log = sandbox / "agent.log";
    Files::replace(log, "relay up\n");
    EXPECT_TRUE(Agent::relayUpIn(log));
    // Asked twice with nothing changed in between, so a repeated look must give the same answer as
    // the first.
    EXPECT_TRUE(Agent::relayUpIn(log));
    // The job appends to the file it was given, as systemd's append: does.
    for (auto const& [line, up] : {std::pair{"relay dropped\n", false}, {"relay up\n", true}}) {
        // Appending keeps the same file and only makes it longer, so a check for a replaced file
        // alone would miss the change.
        int const fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_EQ(static_cast<ssize_t>(std::strlen(line)), ::write(fd, line, std::strlen(line)));
        ::close(fd);
        // The lines add up: after the first append the log reads up, dropped and gives false;
        // after the second it reads up, dropped, up and gives true.
        EXPECT_EQ(up, Agent::relayUpIn(log)) << line;
    }
}

TEST(RelayUp, TheSupervisorsReportDecidesAndOnlyAnOlderOnesLeavesItToTheLog) {
    using Permissions::RelayReport;
    Support::Sandbox sandbox;
    auto const log = sandbox / "agent.log";
    // Each report is tried against two logs, one ending in up and one ending in dropped. Where
    // both expectations agree, the log had no say.
    struct Case {
        RelayReport report;
        bool upWithUpInLog;
        bool upWithDroppedInLog;
    };
    // Only `unpublished` has differing expectations, so it alone falls back to the log. `unknown`
    // counts as not up even when the log ends in up.
    Case const Cases[] = {
        {RelayReport::up, true, true},
        {RelayReport::down, false, false},
        // A stale report, or one of another process, is no reason to guess.
        {RelayReport::unknown, false, false},
        {RelayReport::unpublished, true, false},
    };
    for (auto const& [report, withUp, withDropped] : Cases) {
        Files::replace(log, "relay up\n");
        EXPECT_EQ(withUp, Agent::relayUpBy(report, log)) << static_cast<int>(report);
        // The older up line stays in the log, so the fallback has to go by the later line and not
        // by finding an up anywhere.
        Files::replace(log, "relay up\nrelay dropped\n");
        EXPECT_EQ(withDropped, Agent::relayUpBy(report, log)) << static_cast<int>(report);
    }
}

} // namespace
