// Where a frame pixel lands on the desktop, for each way a compositor counts
// absolute motion, without a bus.

#include "desktop/pointer_map.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using namespace PointerMap;

Stream stream(uint32_t node, std::optional<Size> size, std::optional<Point> position = {},
              std::optional<std::string> mapping = {}) {
    Stream made;
    made.node = node;
    made.size = size;
    made.position = position;
    made.sourceType = 1;
    made.mappingId = std::move(mapping);
    return made;
}

/// Where the compositor puts the pointer, in its logical pixels: KDE takes
/// the stream's coordinates as they are; mutter divides frame pixels by the
/// scale, and adds a relative step as it comes.
std::pair<double, double> landing(Motion const& m, Units units, Size frame, Size size) {
    if (units == Units::stream) {
        return {m.x, m.y};
    }
    return {m.x * size.width / frame.width + m.dx, m.y * size.height / frame.height + m.dy};
}

TEST(PointerMap, EveryFramePixelLandsOnItsPlaceAtEachScale) {
    struct Case {
        char const* what;
        Units units;
        Size frame;
        Size size;
        double x, y;
        double logicalX, logicalY;
    };
    Case const cases[] = {
        {"KDE at 1", Units::stream, {1280, 720}, {1280, 720}, 100.5, 200, 100.5, 200},
        {"KDE at 2", Units::stream, {2560, 1440}, {1280, 720}, 2000, 1000, 1000, 500},
        {"KDE at 1.5", Units::stream, {1920, 1080}, {1280, 720}, 1500, 900, 1000, 600},
        {"KDE at 1.5, top left", Units::stream, {1920, 1080}, {1280, 720}, 3, 3, 2, 2},
        {"GNOME at 1", Units::frame, {1280, 720}, {1280, 720}, 1279, 719, 1279, 719},
        // GNOME's physical layout (integer scales, mutter 43's default): the
        // stream's size is the frame's.
        {"GNOME at 2, physical layout",
         Units::frame,
         {2560, 1440},
         {2560, 1440},
         2000,
         1000,
         2000,
         1000},
        {"GNOME at 2, logical, within reach",
         Units::frame,
         {2560, 1440},
         {1280, 720},
         1000,
         500,
         500,
         250},
        {"GNOME at 2, logical, out of reach",
         Units::frame,
         {2560, 1440},
         {1280, 720},
         2000,
         1000,
         1000,
         500},
        {"GNOME at 1.5, out of reach",
         Units::frame,
         {1920, 1080},
         {1280, 720},
         1900,
         1070,
         1900 / 1.5,
         1070 / 1.5},
        {"GNOME at 1.5, right only", Units::frame, {1920, 1080}, {1280, 720}, 1500, 300, 1000, 200},
    };
    for (auto const& c : cases) {
        auto const m = motion(c.x, c.y, c.frame, stream(7, c.size), c.units);
        ASSERT_TRUE(m) << c.what;
        // The front end takes only positions inside the stream's size.
        EXPECT_TRUE(m->x >= 0 && m->x < c.size.width && m->y >= 0 && m->y < c.size.height)
            << c.what;
        auto const [lx, ly] = landing(*m, c.units, c.frame, c.size);
        EXPECT_NEAR(c.logicalX, lx, 1e-9) << c.what;
        EXPECT_NEAR(c.logicalY, ly, 1e-9) << c.what;
    }
}

TEST(PointerMap, PositionsOffTheFrameStayOnItsEdgeAndAMissingSizeIsTheFrames) {
    Size const frame{2560, 1440};
    Stream const kde = stream(7, Size{1280, 720});
    auto const m = motion(-5, 99999, frame, kde, Units::stream);
    ASSERT_TRUE(m);
    EXPECT_EQ(0, m->x);
    EXPECT_LT(m->y, 720);
    EXPECT_GT(m->y, 719.99);

    // Without a size the stream is the frame; before the first frame, the
    // size is all there is; with neither there is nowhere to go.
    EXPECT_EQ((Motion{10, 20}),
              motion(10, 20, Size{640, 360}, stream(7, std::nullopt), Units::stream));
    EXPECT_EQ((Motion{10, 20}), motion(10, 20, std::nullopt, kde, Units::stream));
    EXPECT_FALSE(motion(10, 20, std::nullopt, stream(7, std::nullopt), Units::stream));

    // On the edge of mutter's reach, absolute motion alone.
    auto const edge = motion(1280, 300, frame, kde, Units::frame);
    ASSERT_TRUE(edge);
    EXPECT_EQ(0, edge->dx);
}

TEST(PointerMap, TellsWhetherTwoStreamsShowOneMonitor) {
    struct Case {
        char const* what;
        Stream screen;
        Stream control;
        Monitor expected;
    };
    Size const hd{1920, 1080};
    Size const wide{2560, 1440};
    Case const cases[] = {
        {"one place and size", stream(1, hd, Point{0, 0}), stream(2, hd, Point{0, 0}),
         Monitor::same},
        {"side by side", stream(1, hd, Point{0, 0}), stream(2, hd, Point{1920, 0}), Monitor::other},
        {"another size", stream(1, hd, Point{0, 0}), stream(2, wide, Point{0, 0}), Monitor::other},
        {"another size, no position", stream(1, hd), stream(2, wide), Monitor::other},
        {"no position (KDE before 6.6)", stream(1, hd), stream(2, hd), Monitor::unknown},
        {"one mapping", stream(1, hd, Point{0, 0}, "m-1"), stream(2, wide, {}, "m-1"),
         Monitor::same},
        {"two mappings", stream(1, hd, Point{0, 0}, "m-1"), stream(2, hd, Point{0, 0}, "m-2"),
         Monitor::other},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.expected, compare(c.screen, c.control)) << c.what;
    }
}

} // namespace
