#!/usr/bin/env bash
# The supervisor at rest: on an X11 session (Xvfb) with everything granted,
# first with no user manager to ask, then with a private user manager that
# holds the session as a login's does (the supervisor asks it every 3
# seconds); and on a Wayland desktop (headless mutter, PipeWire, the portal)
# with no grant stored and no question asked. For each: its CPU over the
# period, its own and that of the processes it started and reaped (goal at
# rest: 0.05 % of a core), its wake-ups (context switches of all its threads)
# and the processes it started, per minute, its resident memory, and whether
# the desktop module, PipeWire, GIO or libsystemd are mapped (goal RSS under
# 4096 KiB, nothing of the module); for the user manager, its CPU and that of
# the user's bus daemon meanwhile; and what the executable links (the C
# library only).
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
manager=
finish() {
  [[ -n $job ]] && kill "$job" 2>/dev/null || true
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null || true
  [[ -n $manager ]] && kill "$manager" 2>/dev/null || true
  desktop_stop
  rm -rf "$home"
}
trap finish EXIT

switches() { # PID: context switches of all its threads so far
  cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'
}

cpu_ticks() { # PID [with reaped children]: its CPU so far, in clock ticks
  local stat
  read -r -a stat < "/proc/$1/stat"
  if [[ -n ${2:-} ]]; then
    echo $((stat[13] + stat[14] + stat[15] + stat[16]))
  else
    echo $((stat[13] + stat[14]))
  fi
}

measure() { # SESSION: the supervisor runs in this environment already
  sleep 3 # the first probe and the agent child's start
  local own children woken others=() started='unknown (no perf)'
  own=$(cpu_ticks "$job")
  children=$(cpu_ticks "$job" all)
  woken=$(switches "$job")
  for pid in "${watched[@]}"; do others+=("$(cpu_ticks "$pid" all)"); done
  # The processes it starts: forks of its threads, counted by the kernel.
  if command -v perf >/dev/null &&
    perf stat -x, -e sched:sched_process_fork -p "$job" -o "$home/forks" -- sleep "$seconds" 2>/dev/null; then
    started=$(awk -F, '/sched_process_fork/ {print $1}' "$home/forks")
    started=$(echo "$started * 60 / $seconds" | bc)
  else
    sleep "$seconds"
  fi
  own=$(( $(cpu_ticks "$job") - own ))
  children=$(( $(cpu_ticks "$job" all) - children - own ))
  woken=$(( $(switches "$job") - woken ))
  local ticks rss mapped share
  ticks=$(getconf CLK_TCK)
  share=$(echo "scale=3; ($own + $children) * 100 / $ticks / $seconds" | bc)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$job/status")
  mapped=$({ grep -oE 'libOrlaVistoDesktop[^ ]*|libpipewire[^ ]*|libgio[^ ]*|libsystemd[^ ]*' "/proc/$job/maps" ||
    true; } | sort -u | tr '\n' ' ')
  printf '%-12s CPU %s s over %s s (%s %% of a core; its own %s s, processes it started %s s), %s wake-ups a minute (%s threads), %s processes started a minute, RSS %s KiB (goal < 4096), mapped: %s\n' \
    "$1" "$(echo "scale=3; ($own + $children) / $ticks" | bc)" "$seconds" "$share" \
    "$(echo "scale=3; $own / $ticks" | bc)" "$(echo "scale=3; $children / $ticks" | bc)" \
    "$(echo "$woken * 60 / $seconds" | bc)" "$(ls /proc/"$job"/task | wc -l)" "$started" "$rss" \
    "${mapped:-none of the module, PipeWire, GIO, libsystemd}"
  local i=0
  for pid in "${watched[@]}"; do
    printf '%-12s %s: CPU %s s meanwhile\n' '' "$(tr -d '\0' < "/proc/$pid/comm")" \
      "$(echo "scale=3; ($(cpu_ticks "$pid" all) - ${others[i]}) / $ticks" | bc)"
    i=$((i + 1))
  done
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

watched=()
# X11: a plain X server, as a login without a compositor of its own has it.
# Xvfb grants both: the supervisor probes once a minute.
display=:$(( 90 + RANDOM % 100 ))
Xvfb "$display" -noreset -nolisten tcp -screen 0 1280x720x24 >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do [[ -S /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done
run_helper DISPLAY="$display" XDG_SESSION_TYPE=x11
measure x11

# The same with a user manager that holds the session, as a login's does: the
# job starts before the desktop, which imports its display into the manager.
# A private manager in the run's runtime folder, with its own user bus.
user=(env XDG_RUNTIME_DIR="$home/runtime" systemctl --user)
mkdir -p /run/systemd/system # where the machine was not booted with systemd
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE -u XAUTHORITY \
  HOME="$home" XDG_RUNTIME_DIR="$home/runtime" setsid /lib/systemd/systemd --user \
  >"$home/systemd.log" 2>&1 &
manager=$!
for _ in $(seq 100); do
  [[ $("${user[@]}" is-system-running 2>/dev/null) =~ ^(running|degraded) ]] && break
  sleep 0.1
done
"${user[@]}" set-environment DISPLAY="$display" XDG_SESSION_TYPE=x11
run_helper
sleep 2 # the bus daemon starts on the first connection to it
bus=$("${user[@]}" show -p MainPID --value dbus.service)
watched=("$manager")
[[ $bus -gt 0 ]] && watched+=("$bus")
measure x11+manager
watched=()
kill "$manager"
manager=
kill "$xvfb"
xvfb=

# Wayland, nothing granted: the desktop is there, the helper leaves it be.
desktop_start portal
run_helper WAYLAND_DISPLAY="$WAYLAND_DISPLAY" XDG_SESSION_TYPE=wayland \
  DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
measure wayland

needed=$(readelf -d "$helper" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "the executable links: $needed"
