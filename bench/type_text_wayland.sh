#!/usr/bin/env bash
# The Wayland half of bench/type_text.py: the time from type_text() of a
# 100-character text to its last character in a GTK text window, through the
# desktop module loaded as the supervisor loads it, on headless mutter with
# its portal. The same texts and layouts: US letters and symbols on a US
# layout; German text with umlauts, AltGr symbols and one character the
# layout lacks (entered by its code) on a German layout.
# Usage: bench/type_text_wayland.sh [build folder] [runs]
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-10}
here=$(cd "$(dirname "$0")/.." && pwd)
app="$build/OrlaVisto.app/Contents"

for layout in us de; do
  (
    # shellcheck source=bench/wayland_desktop.sh
    source "$here/bench/wayland_desktop.sh"
    trap desktop_stop EXIT
    DESKTOP_LAYOUT=$layout desktop_start portal
    desktop_spawn answer /usr/bin/python3 "$here/tests/fixtures/portal_answer.py" --answer share \
      --remote yes --questions 2 --timeout 90
    mkdir -m 700 "$work/state"
    # The window comes after the question, so that it has the focus.
    (
      while ! grep -q "question Remote" "$work/answer.log" 2>/dev/null; do sleep 0.1; done
      sleep 1
      exec setpriv --pdeathsig KILL -- /usr/bin/python3 "$here/tests/fixtures/text_window.py" \
        "$work/typed" >"$work/window.log" 2>&1
    ) &
    desktop_pids+=($!)
    "$build/bench/desktop_session_bench" "$app/Frameworks/libOrlaVistoDesktop.so" "$work/state" \
      1 "$app/Resources/python" "$here/bench/desktop_frames_agent.py" \
      "$here/bench/desktop_typing_agent.py" "$work/typed,$layout,$runs" | grep "type_text" || {
      for piece in window answer portal portal-gnome mutter; do echo "--- $piece" >&2; desktop_log $piece; done
      exit 1
    }
  )
done
