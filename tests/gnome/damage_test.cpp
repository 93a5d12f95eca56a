// What an agent's frames say changed, on each GNOME, against their pixels:
// a window that changes only a 100x100 square, the desktop module's stream,
// and the frames agent holding each frame against the one before. Prints
// what each GNOME's compositor told; bench/desktop_session.sh shows it on
// GNOME 43 alone.

#include "core/files.h"
#include "core/spawn.h"
#include "desktop/portal_session.h"
#include "desktop_fixture.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class Damage : public Support::OnEachGnome<Support::DesktopTest> {
  protected:
    /// Runs the frames agent on `channel` for `seconds` of frames; its
    /// report, or null with its output beside.
    std::pair<nlohmann::json, std::string> frames(DesktopModule::Channel const& channel,
                                                  int seconds) {
        auto const output = sandbox / "agent.log";
        int const out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        auto variables = stack->environment();
        variables["OV_DESKTOP_CHANNEL"] = "3";
        variables["OV_BENCH_DAMAGE"] = "1";
        Spawn::CStrings const environment(Spawn::entries(variables));
        Spawn::Options options;
        options.outputFd = out;
        options.channelFd = channel.fd;
        auto const started =
            Spawn::start("/usr/bin/python3",
                         {"/usr/bin/python3", std::string(OV_BENCH) + "/desktop_frames_agent.py",
                          OV_PYTHON, std::to_string(seconds)},
                         environment.data(), options);
        ::close(out);
        ::close(channel.fd);
        int status = 0;
        if (started.pid > 0) {
            ::waitpid(started.pid, &status, 0);
        }
        auto const log = Files::read(output).value_or("");
        auto const last = log.rfind('{');
        auto report = last == std::string::npos
                          ? nlohmann::json()
                          : nlohmann::json::parse(log.substr(last), nullptr, false);
        return {report.is_discarded() ? nlohmann::json() : report, log};
    }
};

INSTANTIATE_TEST_SUITE_P(, Damage, ::testing::ValuesIn(Support::gnomes), Support::gnomeName);

TEST_P(Damage, CoversEveryChangedPixelAndLittleElse) {
    auto variables = stack->environment();
    variables["OV_BENCH_SQUARE"] = "1";
    auto const seen = sandbox / "window.log";
    processes.emplace_back("/usr/bin/python3",
                           std::vector<std::string>{std::string(OV_BENCH) + "/desktop_window.py"},
                           variables, seen);
    ASSERT_TRUE(Support::waitFor(
        [&] { return Files::read(seen).value_or("").find("mapped") != std::string::npos; }, 20s));

    answer({"--answer", "share", "--remote", "yes", "--questions", gnome() == 48 ? "1" : "2"});
    PortalSession session({stack->environment().at("DBUS_SESSION_BUS_ADDRESS"),
                           sandbox / "grant.json", sandbox / "asked", nullptr});
    ASSERT_TRUE(session.start());
    session.ask();
    ASSERT_TRUE(Support::waitFor(
        [&] {
            auto const grant = session.grant();
            return grant.screen && grant.input;
        },
        90s))
        << answers() << stack->logs();

    auto const [report, log] = frames(session.agentChannel(), 3);
    ASSERT_TRUE(report.contains("missed_pixels")) << log << stack->logs();
    auto const compared = report["compared"].get<int>();
    auto const known = report["known"].get<int>();
    auto const ratio = [](nlohmann::json const& value) {
        return value.is_number() ? value.get<double>() : -1.0;
    };
    // The compositor's damage, as the agent saw it: the whole frame each
    // time where it tells nothing smaller.
    auto const knownPart =
        known == 0 ? std::string("the whole frame in every one")
                   : std::to_string(known) + " less than the whole frame (at most " +
                         std::to_string(report["most_rects"].get<int>()) + " rectangles, first " +
                         report["sample_damage"].dump() + ", " +
                         std::to_string(ratio(report["known_ratio"])) + " times the changed area)";
    std::printf("damage GNOME %d: %d frames compared, %d changed pixels missed, damage %.2f "
                "times the changed area; damage %s\n",
                gnome(), compared, report["missed_pixels"].get<int>(),
                ratio(report["damage_ratio"]), knownPart.c_str());
    std::fflush(stdout);

    // A few seconds of a square changing 30 times a second.
    EXPECT_GE(compared, 20) << log;
    EXPECT_EQ(0, report["missed_pixels"].get<int>()) << log;
    // The whole frame is said once, whatever the stream repeated.
    EXPECT_EQ(0, report["whole_and_more"].get<int>()) << log;
    // Where the compositor tells less than the whole frame, little more
    // than what changed. Neither GNOME does for a monitor: mutter 43 sends
    // no damage, mutter 48 the whole frame with each buffer.
    if (known > 0) {
        EXPECT_LE(ratio(report["known_ratio"]), 4.0) << log;
    }
}

} // namespace
