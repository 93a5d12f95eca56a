#!/usr/bin/env bash
# The job's log under a chatty agent: the stand-in agent writes RATE MB/s of
# lines for SECONDS seconds (a "relay up" among every hundred) through the
# supervisor into the log, as the user unit sends it. Samples the log's size,
# the room left in the runtime folder and the relay state, both as the
# supervisor's status file reports it and as earlier setups read it (the last
# 64 KiB hold "relay up"), five times a second.
# With FOLDER (a size such as 12m; needs root) the runtime folder is a memory
# file system of that size, as on a small machine, of which other programs
# hold TAKEN MiB.
# Goals: the log never passes 8 MiB and one pipe read; in a small folder it
# leaves 1 MiB free (one pipe read less at worst); the relay state never reads
# down once it has read up; the agent's last lines reach the log.
# Usage: bench/agent_log.sh [build folder] [MB/s] [seconds] [FOLDER] [TAKEN]
set -euo pipefail
folder=${4:-}
taken=${5:-0}
if [[ -n "$folder" && -z "${OV_BENCH_OWN_MOUNTS:-}" ]]; then
  # The small folder is mounted where only this run sees it.
  exec env OV_BENCH_OWN_MOUNTS=1 unshare --mount --propagation private "$0" "$@"
fi
build=$(realpath "${1:-build}")
rate=${2:-5}
seconds=${3:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
helper="$build/OrlaVisto.app/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper"

# shellcheck source=bench/agent_home.sh
source "$here/bench/agent_home.sh"
trap 'kill "$job" 2>/dev/null || true; [[ -z "$folder" ]] || umount "$home/runtime"; rm -rf "$home"' EXIT
if [[ -n "$folder" ]]; then
  mount -t tmpfs -o "size=$folder,mode=700" tmpfs "$home/runtime"
  if ((taken > 0)); then
    dd if=/dev/zero of="$home/runtime/others" bs=1M count="$taken" status=none
  fi
fi
log="$home/runtime/orlavisto-agent.log"

env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_RUNTIME_DIR="$home/runtime" \
  XPC_SERVICE_NAME=com.orlavisto.agent FIXTURE_MODE="flood:$rate:$seconds" \
  FIXTURE_RUNS="$home/runs.jsonl" \
  "$helper" "$home/.orlavisto/orlavisto.py" --tray >>"$log" 2>&1 &
job=$!

largest=0 samples=0 up=0 down_after_up=0 reported_up=0 reported_down_after_up=0 least_free=
end=$((SECONDS + seconds + 2))
while ((SECONDS < end)); do
  size=$(stat -c %s "$log")
  ((size > largest)) && largest=$size
  free=$(($(stat -f -c '%a * %S' "$home/runtime")))
  [[ -n "$least_free" ]] && ((free >= least_free)) || least_free=$free
  # grep -c reads to the end: an early exit would fail tail under pipefail.
  if (( $(tail -c 65536 "$log" | grep -c "relay up" || true) > 0 )); then
    up=1
  elif ((up)); then
    down_after_up=$((down_after_up + 1))
  fi
  if grep -q '"relay":true' "$home/.orlavisto/status.json" 2>/dev/null; then
    reported_up=1
  elif ((reported_up)); then
    reported_down_after_up=$((reported_down_after_up + 1))
  fi
  samples=$((samples + 1))
  sleep 0.2
done
read -r -a stat < "/proc/$job/stat"
ticks=$(getconf CLK_TCK)
written=$(grep -o '"flooded": [0-9]*' "$home/runs.jsonl" | grep -o '[0-9]*$' || echo 0)
bound=$((8 * 1024 * 1024 + 65536))
last_line_in=$(tail -c 100 "$log" | grep -c "relay up" || true)
echo "agent wrote $((written / 1000000)) MB in ${seconds} s ($rate MB/s asked)${folder:+ into a $folder runtime folder, $taken MiB of it taken by others}"
echo "log: largest $((largest / 1024)) KiB over $samples samples, now $(( $(stat -c %s "$log") / 1024)) KiB (bound $((bound / 1024)) KiB): $( ((largest <= bound)) && echo met || echo 'NOT met')"
echo "runtime folder: least free $((least_free / 1024)) KiB${folder:+ (goal 1024 KiB less one pipe read: $( ((least_free >= 1024 * 1024 - 65536)) && echo met || echo 'NOT met'))}"
echo "relay state reported down after up: $reported_down_after_up times (goal 0): $( ((reported_down_after_up == 0 && reported_up)) && echo met || echo 'NOT met')"
echo "relay state read from the log's end down after up: $down_after_up times (goal 0): $( ((down_after_up == 0 && up)) && echo met || echo 'NOT met')"
echo "the agent's last line in the log: $( ((last_line_in > 0)) && echo yes || echo NO)"
echo "supervisor CPU: $(echo "scale=2; (${stat[13]} + ${stat[14]}) / $ticks" | bc) s, resident $(awk '/^VmHWM/ {print $2}' "/proc/$job/status") KiB at peak"
