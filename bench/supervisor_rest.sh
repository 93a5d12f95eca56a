#!/usr/bin/env bash
# The supervisor at rest where nothing was shared: on an X11 session (Xvfb)
# and on a Wayland desktop (headless mutter, PipeWire, the portal) with no
# grant stored and no question asked. For each: its CPU and wake-ups (context
# switches of all its threads) over the period, per minute, its resident
# memory, and whether the desktop module, PipeWire or GIO are mapped (they
# must not be: goal RSS under 4096 KiB, nothing of them mapped); and what the
# executable links (the C library only).
# Usage: bench/supervisor_rest.sh [build folder] [seconds]
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
helper="$build/OrlaVisto.app/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper"

# shellcheck source=bench/agent_home.sh
source "$here/bench/agent_home.sh"
# shellcheck source=bench/wayland_desktop.sh
source "$here/bench/wayland_desktop.sh"
job=
xvfb=
finish() {
  [[ -n $job ]] && kill "$job" 2>/dev/null || true
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null || true
  desktop_stop
  rm -rf "$home"
}
trap finish EXIT

switches() { # PID: context switches of all its threads so far
  cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'
}

measure() { # SESSION: the supervisor runs in this environment already
  sleep 3 # the first probe and the agent child's start
  read -r -a before < "/proc/$job/stat"
  local woken
  woken=$(switches "$job")
  sleep "$seconds"
  read -r -a after < "/proc/$job/stat"
  woken=$(( $(switches "$job") - woken ))
  local ticks cpu rss mapped
  ticks=$(getconf CLK_TCK)
  cpu=$(( (after[13] + after[14]) - (before[13] + before[14]) ))
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$job/status")
  mapped=$({ grep -oE 'libOrlaVistoDesktop[^ ]*|libpipewire[^ ]*|libgio[^ ]*' "/proc/$job/maps" ||
    true; } | sort -u | tr '\n' ' ')
  printf '%-8s CPU %s s over %s s, %s wake-ups a minute (%s threads), RSS %s KiB (goal < 4096), mapped: %s\n' \
    "$1" "$(echo "scale=3; $cpu / $ticks" | bc)" "$seconds" \
    "$(echo "$woken * 60 / $seconds" | bc)" "$(ls /proc/"$job"/task | wc -l)" "$rss" \
    "${mapped:-none of the module, PipeWire, GIO}"
  kill "$job"
  wait "$job" 2>/dev/null || true
  job=
}

run_helper() { # VARIABLE=VALUE ...: the session's variables
  env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE -u DBUS_SESSION_BUS_ADDRESS "$@" \
    HOME="$home" XPC_SERVICE_NAME=com.orlavisto.agent XDG_RUNTIME_DIR="$home/runtime" \
    FIXTURE_MODE=run "$helper" "$home/.orlavisto/orlavisto.py" --tray >"$home/log" 2>&1 &
  job=$!
}

# X11: a plain X server, as a login without a compositor of its own has it.
display=:$(( 90 + RANDOM % 100 ))
Xvfb "$display" -noreset -nolisten tcp -screen 0 1280x720x24 >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do [[ -S /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done
run_helper DISPLAY="$display" XDG_SESSION_TYPE=x11
measure x11
kill "$xvfb"
xvfb=

# Wayland, nothing granted: the desktop is there, the helper leaves it be.
desktop_start portal
run_helper WAYLAND_DISPLAY="$WAYLAND_DISPLAY" XDG_SESSION_TYPE=wayland \
  DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
measure wayland

needed=$(readelf -d "$helper" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "the executable links: $needed"
