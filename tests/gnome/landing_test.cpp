// Where the pointer lands on each GNOME, at each monitor scale its mutter offers:
// the desktop module's pointer(x, y) in frame pixels, and where a real window
// saw the pointer arrive, in the same pixels. Prints the distances, which
// bench/landing.sh gathers.

#include "core/files.h"
#include "desktop/portal_session.h"
#include "desktop_fixture.h"
#include "support/agent_frames.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

class Landing : public Support::OnEachGnome<Support::DesktopTest> {
  protected:
    /// Large enough that mutter offers scale 2 (960x540 logical).
    Landing() { desktop.monitor = {1920, 1080}; }

    /// The monitor's scale as mutter took it, whether its layout is logical,
    /// and the scales its mode offered.
    std::tuple<double, std::string, std::string> scaleTo(double scale) {
        auto const result =
            Shell::run("/usr/bin/python3",
                       {std::string(OV_FIXTURES) + "/monitor_scale.py", std::to_string(scale)},
                       stack->environment(), 30s);
        std::istringstream words(result.output);
        std::string word;
        double took = 0;
        std::string layout;
        words >> word >> took >> word >> layout >> word;
        std::string offered;
        std::getline(words, offered);
        return {took, layout, offered};
    }

    /// The last position the window saw, in its logical pixels.
    static std::optional<std::pair<double, double>> lastMotion(std::string const& log) {
        auto const at = log.rfind("motion ");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        std::istringstream words(log.substr(at + 7));
        double x = 0;
        double y = 0;
        if (!(words >> x >> y)) {
            return std::nullopt;
        }
        return std::pair{x, y};
    }
};

INSTANTIATE_TEST_SUITE_P(, Landing, ::testing::ValuesIn(Support::gnomes), Support::gnomeName);

TEST_P(Landing, EachAimedFramePixelIsWhereTheWindowSeesThePointer) {
    struct Aim {
        double x, y;
    };
    // The monitor is 1920x1080 pixels at every scale of mutter's physical
    // layout: the frame's size.
    Aim const aims[] = {{960, 540}, {1, 1}, {1919, 1079}, {1001, 203}, {77, 1050}, {1800, 20}};
    // Mutter 43's physical layout at 1 and 2; then its logical one, which
    // fractional scaling turns on, where the portal's stream size is logical
    // and absolute motion counts frame pixels. Mutter 43 offers this virtual
    // monitor whole scales only, in either layout. Headless mutter 48 turns
    // fractional scaling on by itself: its layout is always logical, and it
    // offers fractions, of which 1.5 is the common choice.
    struct Scale {
        double scale;
        bool logical;
    };
    auto const scales = gnome() == 48
                            ? std::vector<Scale>{{1, true}, {2, true}, {1.5, true}, {1.25, true}}
                            : std::vector<Scale>{{1, false}, {2, false}, {2, true}};
    bool firstScale = true;
    for (auto const [scale, logical] : scales) {
        // Each scale on a desktop of its own, set before any stream is
        // open: mutter changing the monitor under a stream that is ending
        // takes the portal's backend down at times, under load.
        if (!firstScale) {
            newLogin();
            ASSERT_FALSE(HasFatalFailure());
        }
        firstScale = false;
        auto const label = std::to_string(scale) + (logical ? "-logical" : "");
        if (logical && gnome() == 43) {
            auto const features = Shell::run("/usr/bin/gsettings",
                                             {"set", "org.gnome.mutter", "experimental-features",
                                              "['scale-monitor-framebuffer']"},
                                             stack->environment(), 30s);
            ASSERT_EQ(0, features.status) << features.output;
        }
        auto const [took, layout, offered] = scaleTo(scale);
        ASSERT_EQ(scale, took) << layout << " offered" << offered << stack->logs();
        ASSERT_EQ(logical ? "logical" : "physical", layout);
        auto const seen =
            sandbox / ("observer-" + std::to_string(scale) + (logical ? "-logical" : "") + ".log");
        auto& window = start("input_observer.py", {"--exact"}, seen);
        auto const log = [&] { return Files::read(seen).value_or(""); };
        ASSERT_TRUE(
            Support::waitFor([&] { return log().find("mapped") != std::string::npos; }, 20s));

        // On GNOME 43 the change of layout may end the first stream once
        // more: the screen then comes back by itself, and control is asked
        // again. GNOME 48 asks once for both and remembers them.
        answer({"--answer", "share", "--remote", "yes", "--questions",
                gnome() == 48 ? "1"
                : logical     ? "4"
                              : "2"});
        PortalSession session({stack->environment().at("DBUS_SESSION_BUS_ADDRESS"),
                               sandbox / ("grant-" + label + ".json"), sandbox / ("asked-" + label),
                               nullptr});
        ASSERT_TRUE(session.start());
        session.ask();
        ASSERT_TRUE(Support::waitFor(
            [&] {
                auto const grant = session.grant();
                return grant.screen && grant.input;
            },
            90s))
            << answers() << stack->logs();
        auto const channel = session.agentChannel();
        ASSERT_TRUE(Support::frameArrives(channel));

        // On mutter 48 a motion soon after the session and the window start
        // does not always reach the window: the pointer goes in, again if
        // need be, until the window has seen it arrive.
        bool entered = false;
        for (int tries = 0; tries < 10 && !entered; ++tries) {
            session.pointer(1800, 1000);
            entered =
                Support::waitFor([&] { return log().find("enter") != std::string::npos; }, 1s);
        }
        ASSERT_TRUE(entered) << log();

        // The window counts logical pixels; the frame physical ones.
        double const perLogical = took;
        double worst = 0;
        double total = 0;
        for (auto const& aim : aims) {
            session.pointer(aim.x, aim.y);
            double distance = 1e9;
            Support::waitFor(
                [&] {
                    if (auto const at = lastMotion(log())) {
                        distance = std::hypot(at->first * perLogical - aim.x,
                                              at->second * perLogical - aim.y);
                    }
                    return distance <= 1;
                },
                5s);
            EXPECT_LE(distance, 1) << "scale " << scale << " aim " << aim.x << "," << aim.y << "\n"
                                   << log();
            worst = std::max(worst, distance);
            total += distance;
        }
        std::printf("landing GNOME %d scale %g (%s layout, offered%s): %zu aims, mean %.3f, "
                    "worst %.3f frame px\n",
                    gnome(), took, layout.c_str(), offered.c_str(), std::size(aims),
                    total / std::size(aims), worst);
        std::fflush(stdout);
        ::close(channel.fd);
        window.signal(SIGTERM);
    }
}

} // namespace
