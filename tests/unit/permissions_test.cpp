#include "helper/permissions.h"
#include "support/sandbox.h"

#include <fstream>
#include <gtest/gtest.h>

namespace Permissions {
void PrintTo(State const& state, std::ostream* out) {
    *out << "screen=" << state.screen << " input=" << state.input;
}
} // namespace Permissions

namespace {

using Permissions::State;

TEST(Permissions, ProbeOutputIsReadByItsMarkers) {
    const std::pair<std::string, State> Cases[] = {
        {"screen=1 input=1\n", {true, true, {}}},
        {"screen=0 input=1\n", {false, true, {}}},
        {"screen=1 input=0\n", {true, false, {}}},
        {"", {false, false, {}}},
        {"The program x could not be started: No such file or directory", {false, false, {}}},
    };
    for (auto const& [output, expected] : Cases) {
        EXPECT_EQ(expected, Permissions::fromOutput(output)) << output;
    }
}

TEST(Permissions, StatusFileIsTrustedOnlyFromTheJobAndWhileFresh) {
    Support::Sandbox sandbox;
    auto const path = sandbox / "status.json";
    double const now = 1'800'000'000.5;
    auto const status = [&](std::string const& json) {
        std::ofstream(path, std::ios::trunc) << json;
    };
    auto const at = [&](double age) { return std::to_string(now - age); };

    struct Case {
        std::string json;
        std::optional<int32_t> job;
        State expected;
    };
    const Case Cases[] = {
        {R"({"screen":true,"input":true,"supervisor":42,"agent":7,"time":)" + at(149) + "}",
         42,
         {true, true, {}}},
        {R"({"screen":true,"input":true,"supervisor":42,"agent":7,"time":)" + at(150) + "}",
         42,
         {}},
        {R"({"screen":true,"input":false,"supervisor":42,"time":)" + at(-30) + "}",
         42,
         {true, false, {}}}, // a time in the future counts as fresh
        {R"({"screen":true,"input":true,"supervisor":42,"time":)" + at(1) + "}", 43, {}},
        {R"({"screen":true,"input":true,"supervisor":42,"time":)" + at(1) + "}", std::nullopt, {}},
        {R"({"screen":true,"supervisor":42,"time":)" + at(1) + "}", 42, {true, false, {}}},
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

} // namespace
