#!/usr/bin/env bash
# Frames and the pointer through the real desktop: headless mutter with a
# 1280x720 virtual monitor, PipeWire, WirePlumber and the desktop portal with
# its GNOME backend, a test window redrawn whole at 30 fps, and the desktop
# module loaded as the supervisor loads it. The portal's questions (the
# module's two, for the screen and for control, then the minimal client's)
# are answered through the accessibility tree (tests/fixtures/portal_answer.py).
# Prints the share of frames the agent saw, their age when frame() returned,
# the module's CPU beside a memcpy of as many frames, and the pointer's way
# to the window beside a direct portal call.
# Usage: bench/desktop_session.sh [build folder] [seconds]
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
app="$build/OrlaVisto.app/Contents"

# shellcheck source=bench/wayland_desktop.sh
source "$here/bench/wayland_desktop.sh"
trap desktop_stop EXIT
desktop_start portal

desktop_spawn window /usr/bin/python3 "$here/bench/desktop_window.py"
for _ in $(seq 100); do grep -q mapped "$work/window.log" && break; sleep 0.1; done
grep -q mapped "$work/window.log" || { desktop_log window; exit 1; }
desktop_spawn answer /usr/bin/python3 "$here/tests/fixtures/portal_answer.py" --answer share --remote yes \
  --questions 3 --timeout 90
mkdir -m 700 "$work/state"
"$build/bench/desktop_session_bench" "$app/Frameworks/libOrlaVistoDesktop.so" "$work/state" \
  "$seconds" "$app/Resources/python" "$here/bench/desktop_frames_agent.py" \
  "$here/bench/desktop_pointer_agent.py" "$work/window.log" || {
  for piece in window answer portal portal-gnome mutter; do echo "--- $piece" >&2; desktop_log $piece; done
  exit 1
}
