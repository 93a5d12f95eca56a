# An agent that asks for frames as fast as it can for a while, then prints
# one JSON line: how many distinct frames it saw, the serials' span, and each
# new frame's age when frame() returned it. A line "measuring" comes first,
# once the start is over.
# argv: the folder that holds orlavisto_desktop, seconds
import json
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
end = time.monotonic() + seconds
while time.monotonic() < end:
    frame = desktop.frame(timeout=1.0)
    if frame is None or frame.serial == last:
        continue
    ages.append(time.monotonic() - frame.received)
    seen += 1
    last = frame.serial
ages.sort()
print(json.dumps({"width": first.width, "height": first.height, "seen": seen,
                  "published": last - first.serial,
                  "seconds": seconds,
                  "median_age_ms": 1000 * ages[len(ages) // 2] if ages else None,
                  "p90_age_ms": 1000 * ages[len(ages) * 9 // 10] if ages else None,
                  "p99_age_ms": 1000 * ages[len(ages) * 99 // 100] if ages else None}),
      flush=True)
