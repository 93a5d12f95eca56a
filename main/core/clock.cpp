/*
 * Reads a POSIX clock as one double: 2 seconds and 500000000 nanoseconds give 2.5.
 */
#include "core/clock.h"

#include <ctime>

namespace Clock {
namespace {

double seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

double monotonic() {
    return seconds(CLOCK_MONOTONIC);
}

double wall() {
    return seconds(CLOCK_REALTIME);
}

} // namespace Clock
