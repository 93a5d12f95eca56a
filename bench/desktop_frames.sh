#!/usr/bin/env bash
# Frames from a live PipeWire video source (a moving ball; 1280x720 at 30 fps
# unless told)
# handed to an agent that asks as fast as it can: the share of frames it sees,
# their age when frame() returns, and the handover's CPU beside a memcpy.
# The source stands for the compositor's screen node: what is measured is
# the module's part, from PipeWire's buffer to the agent.
# Usage: bench/desktop_frames.sh [build folder] [seconds] [WIDTHxHEIGHT] [rate]
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-20}
size=${3:-1280x720}
rate=${4:-30}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/ov-frames-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/bus ]] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
pipewire >"$work/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break; sleep 0.05; done
wireplumber >"$work/wireplumber.log" 2>&1 &
pids+=($!)
gst-launch-1.0 videotestsrc pattern=ball is-live=true \
  ! "video/x-raw,format=BGRx,width=${size%x*},height=${size#*x},framerate=$rate/1" \
  ! pipewiresink mode=provide "stream-properties=props,media.class=Video/Source,node.name=ovbench" \
  >"$work/source.log" 2>&1 &
pids+=($!)
node=
for _ in $(seq 100); do
  node=$(pw-cli ls Node 2>/dev/null | awk '/^\tid /{id=$2} /node.name = "ovbench"/{print id+0}')
  [[ -n $node ]] && break
  sleep 0.1
done
[[ -n $node ]] || { echo "the video source did not appear" >&2; exit 1; }

"$build/bench/desktop_frames_bench" "$XDG_RUNTIME_DIR/pipewire-0" "$node" "$seconds" \
  "$build/OrlaVisto.app/Contents/Resources/python" "$here/bench/desktop_frames_agent.py"
