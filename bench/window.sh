#!/usr/bin/env bash
# The setup window's costs, on a private X display, session bus and user
# manager, with a home folder that is installed and linked (the helper job
# runs the real helper hosting Debian's Python and the test agent):
#   1. launch to first frame, side by side with a minimal gtkmm 4 window
#      (goal: at most 1.5 times), in time and, under valgrind, in instructions;
#   2. one status gather, which asks the user manager over D-Bus, against
#      what it used to run, a bare `systemctl --user show` of the job (goal:
#      at most 0.2 times);
#   3. CPU of the idle window with its 2-second poll (goal: under 0.2% of
#      one core), any children it waits for included.
# Usage: bench/window.sh [build folder] [idle seconds]
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
app="$build/OrlaVisto.app/Contents/MacOS/OrlaVisto"
helper="$build/OrlaVisto.app/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper"

work=$(mktemp -d /tmp/ov-bench-window.XXXXXX)
chmod 700 "$work"
pids=()
cgroup=""
cleanup() {
  systemctl --user stop com.orlavisto.agent.service 2>/dev/null || true
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n "$cgroup" ]] && find "$cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

display=:$((300 + $$ % 200))
Xvfb "$display" -noreset -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY
# The same renderer for both windows, and no accessibility bus left behind.
export GSK_RENDERER=cairo GTK_A11Y=none

dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus" 4>"$work/bus.pid"
pids+=("$(cat "$work/bus.pid")")
DBUS_SESSION_BUS_ADDRESS=$(cat "$work/bus")
export DBUS_SESSION_BUS_ADDRESS

export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
# The built app counts as in place: it must not move itself anywhere.
touch "$work/no-system-applications"
export OV_USER_APPLICATIONS="$build" OV_SYSTEM_APPLICATIONS="$work/no-system-applications/opt"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
[[ -d /run/systemd/system ]] || mkdir -p /run/systemd/system
for root in /sys/fs/cgroup/unified /sys/fs/cgroup; do
  if [[ -e $root/cgroup.procs ]] && mkdir "$root/orlavisto-bench-$$" 2>/dev/null; then
    cgroup="$root/orlavisto-bench-$$"
    break
  fi
done
sh -c "${cgroup:+echo \$\$ > $cgroup/cgroup.procs 2>/dev/null; }exec setsid /lib/systemd/systemd --user" \
  >"$work/systemd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  state=$(systemctl --user is-system-running 2>/dev/null || true)
  [[ "$state" == running || "$state" == degraded ]] && break
  sleep 0.1
done

# Installed: Debian's Python stands in for the runtime; the test agent runs.
python="$HOME/.orlavisto/runtime/python"
mkdir -p "$python/lib" "$python/bin"
ln -s "$(realpath /usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0)" "$python/lib/libpython3.14.so.1.0"
ln -s /usr/lib/python3.11 "$python/lib/python3.11"
ln -s /usr/bin/python3.11 "$python/bin/python3"
printf '{"runtime":"cpython-3.14.10+20261110","packages":"linux-1"}' >"$python/../ready.json"
cp "$here/tests/fixtures/agent.py" "$HOME/.orlavisto/orlavisto.py"
# Linked: the job as a link writes it, started.
printf '{"relay":"bench"}' >"$HOME/.orlavisto-agent.json"
mkdir -p "$HOME/.config/systemd/user"
cat >"$HOME/.config/systemd/user/com.orlavisto.agent.service" <<UNIT
[Service]
ExecStart="$helper" "$HOME/.orlavisto/orlavisto.py" "--tray"
Environment="XPC_SERVICE_NAME=com.orlavisto.agent"
StandardOutput=append:%t/orlavisto-agent.log
StandardError=append:%t/orlavisto-agent.log
UNIT
systemctl --user import-environment DISPLAY
systemctl --user daemon-reload
systemctl --user start com.orlavisto.agent.service
for _ in $(seq 100); do
  grep -q "relay up" "$XDG_RUNTIME_DIR/orlavisto-agent.log" 2>/dev/null && break
  sleep 0.1
done

echo "== 1. Launch to first frame (OrlaVisto vs a minimal gtkmm 4 window)"
OV_FIRST_FRAME=exit hyperfine -N --warmup 3 --runs 20 \
  -n OrlaVisto "$app" -n minimal "$build/bench/minimal_window"

# Wall times on a small shared machine spread widely; instructions do not.
if command -v valgrind >/dev/null; then
  echo
  echo "== 1b. The same in instructions (callgrind), which machine noise does not move"
  count() {
    OV_FIRST_FRAME=exit valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  ours=$(count "$app")
  minimal=$(count "$build/bench/minimal_window")
  echo "OrlaVisto $ours, minimal $minimal instructions: $(echo "scale=2; $ours / $minimal" | bc)x"
fi

echo
echo "== 2. One status gather vs a bare systemctl --user show"
"$build/bench/gather_bench" --benchmark_min_time=3 \
  --benchmark_out="$work/gather.json" --benchmark_out_format=json
python3 - "$work/gather.json" <<'RATIO'
import json, sys
times = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
print(f"gather / systemctl show: {times['Gather'] / times['SystemctlShow']:.3f} (goal at most 0.2)")
RATIO

echo
echo "== 3. The idle window over ${seconds} s"
"$app" >"$work/app.log" 2>&1 &
window=$!
pids+=("$window")
sleep 5
read -r -a before < "/proc/$window/stat"
sleep "$seconds"
read -r -a after < "/proc/$window/stat"
ticks=$(getconf CLK_TCK)
# utime, stime, and the waited-for children's cutime and cstime
cpu=$(( (after[13] + after[14] + after[15] + after[16]) - (before[13] + before[14] + before[15] + before[16]) ))
echo "window CPU over ${seconds} s: $(echo "scale=3; $cpu / $ticks" | bc) s," \
  "$(echo "scale=2; 100 * $cpu / $ticks / $seconds" | bc)% of one core (goal under 0.2%)"
