# The agent of bench/type_text_wayland.sh: types a 100-character text with
# orlavisto_desktop.type_text() into the test window again and again, and
# prints how long each took from the call to the last character in the
# window's file. Arguments: the module's folder, then "FILE,LAYOUT,RUNS".
import os
import statistics
import sys
import time

sys.path.insert(0, sys.argv[1])
import orlavisto_desktop as desktop  # noqa: E402

path, layout, runs = sys.argv[2].split(",")
texts = {
    "us": ("The quick brown fox jumps over the lazy dog; "
           "PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! (1+2)*3 = 9 & {ok}"),
    "de": ("Grüße aus Köln: Äpfel kosten 3 € das Kilo, @Jörg {fragt} [ob] "
           "die Straße ñ hat; ÖL & ÜBER | ~ 12345 \\ Ende..."),
}
text = texts[layout][:100]
deadline = time.monotonic() + 60
while not (desktop.controls() and os.path.exists(path + ".ready")) and time.monotonic() < deadline:
    time.sleep(0.1)
# The desktop's virtual keyboard is made by the first key, which is lost.
desktop.key(0xFFE1, True)
desktop.key(0xFFE1, False)
time.sleep(0.5)


def content():
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


expected = content()
times = []
for _ in range(int(runs)):
    expected += text
    start = time.monotonic()
    desktop.type_text(text)
    while content() != expected:
        if time.monotonic() - start > 20:
            print("%s: not exactly the text; the end that came: %r" % (layout, content()[-100:]))
            sys.exit(1)
        time.sleep(0.002)
    times.append((time.monotonic() - start) * 1000)
print("%s, type_text on GNOME Wayland: median %7.1f ms, slowest %7.1f ms (%d runs)"
      % (layout, statistics.median(times), max(times), len(times)), flush=True)
