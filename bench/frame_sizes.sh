#!/usr/bin/env bash
# Frames at 1280x720, 2560x1440 and 3840x2160, at 30 and 60 a second, through
# the real compositor (headless mutter's virtual monitor of that size, a test
# window redrawn whole at that rate; bench/desktop_session.sh) and through a
# videotestsrc node (bench/desktop_frames.sh), then the damage of a window
# that changes only a 100x100 square each frame, held against the frames
# pixel by pixel (and the same on X11, bench/x11_damage.py). One table: the share of frames the agent saw by serial,
# their age when frame() returned, the helper's CPU beside one memcpy of the
# same frames at the stream's pace.
# Usage: bench/frame_sizes.sh [build folder] [seconds each]
set -uo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-10}
here=$(cd "$(dirname "$0")/.." && pwd)
rows=()
for size in 1280x720 2560x1440 3840x2160; do
  for rate in 30 60; do
    row=$(OV_BENCH_MONITOR=$size OV_BENCH_RATE=$rate OV_BENCH_FRAMES_ONLY=1 \
      "$here/bench/desktop_session.sh" "$build" "$seconds" 2>/dev/null | grep '^row ')
    rows+=("mutter $size@$rate ${row:-failed}")
    row=$("$here/bench/desktop_frames.sh" "$build" "$seconds" "$size" "$rate" 2>/dev/null |
      grep '^row ')
    rows+=("videotestsrc $size@$rate ${row:-failed}")
  done
done
damage=$(OV_BENCH_SQUARE=1 OV_BENCH_DAMAGE=1 OV_BENCH_FRAMES_ONLY=1 \
  "$here/bench/desktop_session.sh" "$build" "$seconds" 2>/dev/null | grep '^damage')
printf '%-13s %-15s %8s %7s %9s %8s %9s %9s %6s\n' source asked fps seen% median_ms p90_ms \
  helper_s memcpy_s ratio
for r in "${rows[@]}"; do
  read -r source asked _ size fps seen median p90 cpu paced ratio <<<"$r"
  printf '%-13s %-15s %8s %7s %9s %8s %9s %9s %6s\n' "$source" "$asked" "${fps:-}" "${seen:-}" \
    "${median:-}" "${p90:-}" "${cpu:-}" "${paced:-}" "${ratio:-}"
done
echo "mutter 1280x720, a 100x100 square changing each frame: ${damage:-failed}"
python3 "$here/bench/x11_damage.py"
