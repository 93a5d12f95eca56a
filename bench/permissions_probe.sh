#!/usr/bin/env bash
# Start-up cost of the permission probe against a trivial C program, side by
# side in one run. Goal: the probe takes at most 1.2 times the trivial wall time.
# Usage: bench/permissions_probe.sh [build folder]
set -euo pipefail
build=${1:-build}
helper="$build/OrlaVisto.app/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper"
trivial="$build/bench/trivial"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# No display: the probe must not find one, as on a machine without a session.
env -u DISPLAY -u WAYLAND_DISPLAY hyperfine -N --warmup 50 --runs 500 --export-json "$out" \
  "$trivial" "$helper --ov-permissions" >&2
python3 - "$out" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
trivial, probe = (r["median"] for r in results)
ratio = probe / trivial
print(f"trivial C program: {trivial*1e3:.3f} ms median")
print(f"helper --ov-permissions: {probe*1e3:.3f} ms median")
print(f"ratio {ratio:.2f} (goal at most 1.2): {'met' if ratio <= 1.2 else 'NOT met'}")
PY
