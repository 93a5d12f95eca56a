# An agent that asks for frames as fast as it can for a while, then prints
# one JSON line: how many distinct frames it saw, the serials' span, and each
# new frame's age when frame() returned it. A line "measuring" comes first,
# once the start is over. With OV_BENCH_DAMAGE set it also holds each frame
# against the one it saw before, pixel by pixel: changed pixels outside
# frame.damage, and the damage's area beside the changed area, over all
# frames and over those whose damage was known (less than the whole frame).
# argv: the folder that holds orlavisto_desktop, seconds
import json
import os
import sys
import time

sys.path.insert(0, sys.argv[1])
import orlavisto_desktop as desktop  # noqa: E402

seconds = float(sys.argv[2])
first = desktop.frame(timeout=10.0)
if first is None:
    print(json.dumps({"error": "no frame"}), flush=True)
    sys.exit(1)
# Past the start, where the helper maps every buffer and slot once.
warm = time.monotonic() + 2
while time.monotonic() < warm:
    first = desktop.frame(timeout=1.0)
print("measuring", flush=True)
last = first.serial
seen = 0
ages = []
check = bool(os.environ.get("OV_BENCH_DAMAGE"))
before = bytes(first.pixels) if check else None
compared = missed = damaged = changed = 0
known = known_damaged = known_changed = most_rects = repeated = 0
sample = None


def against(previous, frame):
    """Changed pixels outside the damage, the damage's area, the changed
    area (each row's span from its first to its last changed pixel)."""
    out = area = spans = 0
    w, stride = frame.width, frame.stride
    now = frame.pixels
    for x, y, dw, dh in frame.damage:
        area += dw * dh
    for y in range(frame.height):
        a = previous[y * stride:y * stride + 4 * w]
        b = bytes(now[y * stride:y * stride + 4 * w])
        if a == b:
            continue
        diff = [x for x in range(w) if a[4 * x:4 * x + 3] != b[4 * x:4 * x + 3]]
        if not diff:
            continue
        spans += diff[-1] - diff[0] + 1
        covered = [(dx, dx + dw) for dx, dy, dw, dh in frame.damage if dy <= y < dy + dh]
        out += sum(1 for x in diff if not any(lo <= x < hi for lo, hi in covered))
    return out, area, spans


end = time.monotonic() + seconds
while time.monotonic() < end:
    frame = desktop.frame(timeout=1.0)
    if frame is None or frame.serial == last:
        continue
    ages.append(time.monotonic() - frame.received)
    seen += 1
    last = frame.serial
    if check:
        out, area, spans = against(before, frame)
        before = bytes(frame.pixels)
        compared += 1
        missed += out
        damaged += area
        changed += spans
        whole = (0, 0, frame.width, frame.height)
        repeated += whole in frame.damage and len(frame.damage) > 1
        if frame.damage != [whole]:
            known += 1
            known_damaged += area
            known_changed += spans
            most_rects = max(most_rects, len(frame.damage))
            sample = sample or [list(r) for r in frame.damage]
ages.sort()
print(json.dumps({"width": first.width, "height": first.height, "seen": seen,
                  "published": last - first.serial,
                  "seconds": seconds,
                  "median_age_ms": 1000 * ages[len(ages) // 2] if ages else None,
                  "p90_age_ms": 1000 * ages[len(ages) * 9 // 10] if ages else None,
                  "p99_age_ms": 1000 * ages[len(ages) * 99 // 100] if ages else None,
                  **({"compared": compared, "missed_pixels": missed,
                      "damage_ratio": damaged / changed if changed else None,
                      "known": known, "most_rects": most_rects, "whole_and_more": repeated,
                      "sample_damage": sample,
                      "known_ratio": known_damaged / known_changed if known_changed else None}
                     if check else {})}),
      flush=True)
