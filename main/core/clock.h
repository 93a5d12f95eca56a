#pragma once

/// The two clocks the product reads, in seconds with a fraction.
namespace Clock {

/// Never jumps: for how long something took, and for waits.
double monotonic();

/// Seconds since 1970 from the wall clock: for times other processes read.
double wall();

} // namespace Clock
