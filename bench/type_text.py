#!/usr/bin/python3
# The time from the start of typing a 100-character text on X11 to its last
# character in a GTK text window under the same Xvfb: orlavisto_desktop's
# type_text beside `xdotool type` (its default 12 ms between keys, and none).
# Texts: US letters and symbols on a US layout; German text with umlauts,
# AltGr symbols and one character the layout lacks on a German layout.
# Prints the median and the slowest of RUNS runs each, in milliseconds.
# Usage: bench/type_text.py [runs]
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(here, "bundle", "python"))
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10

texts = {
    "us": ("The quick brown fox jumps over the lazy dog; "
           "PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! (1+2)*3 = 9 & {ok}"),
    "de": ("Grüße aus Köln: Äpfel kosten 3 € das Kilo, @Jörg {fragt} [ob] "
           "die Straße ñ hat; ÖL & ÜBER | ~ 12345 \\ Ende..."),
}
texts = {layout: text[:100] for layout, text in texts.items()}

number = 90 + os.getpid() % 300
while os.path.exists("/tmp/.X11-unix/X%d" % number):
    number += 1
display = ":%d" % number
work = tempfile.mkdtemp(prefix="ov-typing-")
server = subprocess.Popen(["/usr/bin/Xvfb", display, "-noreset", "-nolisten", "tcp",
                           "-screen", "0", "640x480x24"], stderr=subprocess.DEVNULL)
window = None
try:
    while not os.path.exists("/tmp/.X11-unix/X%d" % number):
        time.sleep(0.05)
    env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", GTK_IM_MODULE="gtk-im-context-simple")
    os.environ["DISPLAY"] = display
    os.environ.pop("WAYLAND_DISPLAY", None)
    os.environ.pop("XDG_SESSION_TYPE", None)
    import orlavisto_desktop

    for layout, text in texts.items():
        assert len(text) == 100, len(text)
        subprocess.run(["/usr/bin/setxkbmap", "-display", display, "-layout", layout], check=True)
        typed = os.path.join(work, layout)
        window = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "tests", "fixtures",
                                                                    "text_window.py"), typed],
                                  env=env, stderr=subprocess.DEVNULL)
        while not os.path.exists(typed + ".ready"):
            time.sleep(0.05)
        expected = ""

        def arrived(start):
            while True:
                try:
                    with open(typed, encoding="utf-8") as f:
                        if f.read() == expected:
                            return (time.monotonic() - start) * 1000
                except FileNotFoundError:
                    pass
                if time.monotonic() - start > 10:
                    raise SystemExit("%s: the text did not arrive" % layout)
                time.sleep(0.005)

        ways = {
            "type_text": lambda: orlavisto_desktop.type_text(text),
            "xdotool type": lambda: subprocess.run(["/usr/bin/xdotool", "type", "--", text],
                                                   env=env, check=True),
            "xdotool type --delay 0": lambda: subprocess.run(
                ["/usr/bin/xdotool", "type", "--delay", "0", "--", text], env=env, check=True),
        }
        for name, way in ways.items():
            times = []
            for _ in range(runs):
                expected += text
                start = time.monotonic()
                way()
                try:
                    times.append(arrived(start))
                except SystemExit:
                    with open(typed, encoding="utf-8") as f:
                        got = f.read()
                    print("%s, %s: not exactly the text; the end that came: %r"
                          % (layout, name, got[-100:]))
                    expected = got
                    times = []
                    break
            if times:
                print("%s, %-24s median %7.1f ms, slowest %7.1f ms (%d runs)"
                      % (layout, name + ":", statistics.median(times), max(times), runs))
        window.terminate()
        window.wait()
        window = None
finally:
    if window is not None:
        window.terminate()
    server.terminate()
    server.wait()
