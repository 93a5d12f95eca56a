#!/usr/bin/env bash
# Where the pointer lands: on headless mutter with a 1920x1080 virtual
# monitor, at each scale it offers (GNOME 43: 1 and 2 in its physical layout,
# 2 in the logical layout that fractional scaling turns on; GNOME 48, whose
# layout is always logical: 1, 2, 1.5 and 1.25; it needs root), the desktop module's
# pointer(x, y) to six frame pixels from corner to corner, and the distance,
# in frame pixels, to where a full-screen test window saw the pointer
# (tests/gnome/landing_test.cpp, tests/fixtures/input_observer.py --exact).
# Goal: within 1 frame pixel. Prints the machine's load beside the figures.
# Usage: bench/landing.sh [build folder]
set -euo pipefail
build=$(realpath "${1:-build}")
ninja -C "$build" landing_tests > /dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
"$build/tests/landing_tests" --gtest_brief=1 2>&1 | grep -E '^landing GNOME|SKIPPED|FAILED|PASSED'
