#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// Where a pointer position in frame pixels goes on the desktop: the
/// portal's absolute motion takes coordinates in a stream's own space, which
/// is not always the frame's, and a compositor may not reach every point of
/// it. Plain rules over what the portal's Start answer and the frames say.
namespace PointerMap {

struct Size {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(Size const&) const = default;
};

struct Point {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(Point const&) const = default;
};

/// One stream of a Start answer, as far as the pointer cares.
struct Stream {
    uint32_t node = 0;
    /// In the compositor's layout: logical on KDE at every scale and on
    /// GNOME with fractional scaling, frame pixels otherwise.
    std::optional<Size> size;
    /// Absent on KDE Plasma before 6.6.
    std::optional<Point> position;
    std::optional<uint32_t> sourceType;
    /// ScreenCast 5: names the monitor across sessions.
    std::optional<std::string> mappingId;
};

/// What the compositor's absolute motion counts in. The portal says the
/// stream's size (KDE does so). Mutter counts frame pixels and divides them
/// by the monitor's scale itself, while the portal's front end (from 1.19)
/// refuses positions outside the stream's size, which mutter gives in logical
/// pixels: with fractional scaling, absolute motion cannot reach the right
/// and bottom of the screen.
enum class Units { stream, frame };

/// An absolute motion, in the stream's coordinates, and where a point is out
/// of its reach a relative step after it, in logical pixels.
struct Motion {
    double x = 0;
    double y = 0;
    double dx = 0;
    double dy = 0;
    bool operator==(Motion const&) const = default;
};

/// `frame`: the size of the frames the agent sees; absent before the first.
/// None where the position cannot be placed at all (no size known).
std::optional<Motion> motion(double x, double y, std::optional<Size> frame, Stream const& target,
                             Units units);

enum class Monitor { same, other, unknown };

/// Whether the screen's stream and the control's stream show one monitor.
/// Two monitors of one size without a position (KDE before 6.6) cannot be
/// told apart.
Monitor compare(Stream const& screen, Stream const& control);

} // namespace PointerMap
