# frame.damage on X11, measured: Xvfb at 1280x720 (started here), a 100x100
# square drawn in a new colour each frame on the root window, every third
# frame skipped by the agent so that damage must add up. Each frame the agent
# takes is held against the one it took before, pixel by pixel. Prints the
# changed pixels the damage missed, its area beside the changed area, and
# the time frame() took against a capture of the whole screen each time.
# Usage: python3 bench/x11_damage.py [frames]
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "bundle", "python"))
sys.path.insert(0, os.path.join(here, "..", "tests", "fixtures"))
frames = int(sys.argv[1]) if len(sys.argv) > 1 else 300
server = subprocess.Popen(["Xvfb", ":77", "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
                          stderr=subprocess.DEVNULL)
os.environ["DISPLAY"] = ":77"
try:
    time.sleep(1)
    import orlavisto_desktop as desktop  # noqa: E402
    from root_painter import RootPainter  # noqa: E402

    painter = RootPainter()

    def against(previous, frame):
        out = area = spans = 0
        w, stride = frame.width, frame.stride
        for _, _, dw, dh in frame.damage:
            area += dw * dh
        for y in range(frame.height):
            a = previous[y * stride:y * stride + 4 * w]
            b = bytes(frame.pixels[y * stride:y * stride + 4 * w])
            if a == b:
                continue
            diff = [x for x in range(w) if a[4 * x:4 * x + 3] != b[4 * x:4 * x + 3]]
            spans += diff[-1] - diff[0] + 1
            covered = [(dx, dx + dw) for dx, dy, dw, dh in frame.damage if dy <= y < dy + dh]
            out += sum(1 for x in diff if not any(lo <= x < hi for lo, hi in covered))
        return out, area, spans

    before = bytes(desktop.frame().pixels)
    missed = damaged = changed = taken = 0
    spent = []
    for n in range(frames):
        painter.fill(0x203040 + n * 0x050301, 400, 300, 100, 100)
        if n % 3 == 2:
            continue  # skipped: its change goes with the next frame's damage
        start = time.perf_counter()
        frame = desktop.frame()
        spent.append(time.perf_counter() - start)
        out, area, spans = against(before, frame)
        before = bytes(frame.pixels)
        missed, damaged, changed, taken = missed + out, damaged + area, changed + spans, taken + 1
    spent.sort()
    # The same captures of the whole screen, as before damage was used.
    whole = []
    for n in range(taken):
        painter.fill(0x102030 + n * 0x030501, 0, 0, 1280, 720)
        start = time.perf_counter()
        desktop.frame()
        whole.append(time.perf_counter() - start)
    whole.sort()
    print("x11 1280x720, a 100x100 square changing each frame, every third frame skipped: "
          "%d frames compared, %d changed pixels missed, damage %.2f times the changed area "
          "(goal 0 missed, <= 4 times); frame() median %.2f ms, whole-screen changes %.2f ms"
          % (taken, missed, damaged / changed if changed else -1, 1000 * spent[len(spent) // 2],
             1000 * whole[len(whole) // 2]))
finally:
    server.terminate()
    server.wait()
