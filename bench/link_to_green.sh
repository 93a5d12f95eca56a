#!/usr/bin/env bash
# From Return in the code field to the green ready sentence, by phase, against
# the stand-in service under a private user manager and X server (the window
# test's stage): the lookup until the job is written, the helper's start, the
# agent's "relay up", the window turning green. Goal: green within 0.3 s of
# "relay up" (the window watches the status file and the log; its 2-second
# poll alone would take up to 2 s).
# Usage: bench/link_to_green.sh [build folder] [runs]
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-5}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/tests/window_tests" --gtest_filter=Window.FromReturnToGreenByPhase \
  --gtest_repeat="$runs" >"$out" 2>&1 || { cat "$out"; exit 1; }
python3 - "$out" <<'PY'
import re, statistics, sys
phases = {}
for line in open(sys.argv[1]):
    match = re.match(r"phase (.+): ([0-9.]+) s", line)
    if match:
        phases.setdefault(match.group(1), []).append(float(match.group(2)))
for name, values in phases.items():
    print(f"{name}: median {statistics.median(values):.3f} s (min {min(values):.3f}, "
          f"max {max(values):.3f}, {len(values)} runs)")
green = statistics.median(phases["window green"])
print(f"window green after relay up (goal at most 0.3 s): {'met' if green <= 0.3 else 'NOT met'}")
PY
