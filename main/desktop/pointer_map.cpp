#include "desktop/pointer_map.h"

#include <algorithm>
#include <cmath>

namespace PointerMap {
namespace {

/// The largest coordinate inside [0, limit): the front end takes x < width.
double inside(double value, double limit) {
    return std::clamp(value, 0.0, std::nextafter(limit, 0.0));
}

} // namespace

std::optional<Motion> motion(double x, double y, std::optional<Size> frame, Stream const& target,
                             Units units) {
    bool const framed = frame && frame->width > 0 && frame->height > 0;
    bool const sized = target.size && target.size->width > 0 && target.size->height > 0;
    if (!framed && !sized) {
        return std::nullopt;
    }
    // Without a size the stream is the frame; before the first frame the
    // agent cannot have aimed at anything but what the portal said.
    Size const f = framed ? *frame : *target.size;
    Size const s = sized ? *target.size : f;
    double const fx = inside(x, f.width);
    double const fy = inside(y, f.height);
    double const perX = double(s.width) / f.width;
    double const perY = double(s.height) / f.height;
    if (units == Units::stream) {
        return Motion{inside(fx * perX, s.width), inside(fy * perY, s.height)};
    }
    // Frame pixels as far as the front end lets them through, and the rest
    // of the way as a relative step, which the compositor counts in logical
    // pixels.
    double const ax = inside(fx, s.width);
    double const ay = inside(fy, s.height);
    // The last sliver below the edge needs no step of its own.
    auto const step = [](double logical) { return std::abs(logical) < 1e-6 ? 0 : logical; };
    return Motion{ax, ay, step((fx - ax) * perX), step((fy - ay) * perY)};
}

Monitor compare(Stream const& screen, Stream const& control) {
    if (screen.mappingId && control.mappingId) {
        return *screen.mappingId == *control.mappingId ? Monitor::same : Monitor::other;
    }
    if (screen.size && control.size && *screen.size != *control.size) {
        return Monitor::other;
    }
    if (screen.position && control.position) {
        if (*screen.position != *control.position) {
            return Monitor::other;
        }
        return screen.size && control.size ? Monitor::same : Monitor::unknown;
    }
    return Monitor::unknown;
}

} // namespace PointerMap
