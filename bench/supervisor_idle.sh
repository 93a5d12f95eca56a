#!/usr/bin/env bash
# The supervisor at rest: a running agent child, the permission watcher probing
# every 3 seconds. Reports the supervisor's CPU time over the period and its
# resident memory. Goals: no busy waiting, resident memory under 4 MiB.
# Usage: bench/supervisor_idle.sh [build folder] [seconds]
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-30}
here=$(cd "$(dirname "$0")/.." && pwd)
helper="$build/OrlaVisto.app/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper"

# shellcheck source=bench/agent_home.sh
source "$here/bench/agent_home.sh"
trap 'kill "$job" 2>/dev/null || true; rm -rf "$home"' EXIT

env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XPC_SERVICE_NAME=com.orlavisto.agent \
  XDG_RUNTIME_DIR="$home/runtime" FIXTURE_MODE=run "$helper" "$home/.orlavisto/orlavisto.py" --tray \
  >"$home/log" 2>&1 &
job=$!
sleep 2 # let the first probe and the child start
read -r -a before < "/proc/$job/stat"
sleep "$seconds"
read -r -a after < "/proc/$job/stat"
ticks=$(getconf CLK_TCK)
cpu=$(( (after[13] + after[14]) - (before[13] + before[14]) ))
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$job/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$job/status")
echo "supervisor CPU over ${seconds} s: $(echo "scale=3; $cpu / $ticks" | bc) s ($cpu ticks)"
echo "supervisor resident memory: ${rss} KiB now, ${hwm} KiB peak (goal under 4096 KiB)"
