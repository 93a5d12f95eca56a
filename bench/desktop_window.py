# The desktop benchmarks' test window: full screen on the Wayland desktop,
# redrawn whole 30 times a second (a colour that changes every frame and a
# bar that moves), and the pointer's eyes: each motion it receives is one
# line "motion X Y T E", T the time of its arrival on time.monotonic()'s
# clock, E the compositor's time stamp of the event (milliseconds, on the same
# clock in mutter). Lines flush at once; "mapped" comes first.
# OV_BENCH_RATE sets the redraws a second; with OV_BENCH_SQUARE set only a
# 100x100 square changes (its colour), the rest stays as it was.
import os
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

RATE = int(os.environ.get("OV_BENCH_RATE", "30"))
SQUARE = bool(os.environ.get("OV_BENCH_SQUARE"))


def log(*words):
    print(*words, flush=True)


window = Gtk.Window(title="bench-window")
window.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.ENTER_NOTIFY_MASK)
area = Gtk.DrawingArea()
window.add(area)
drawn = [0]


def draw(widget, cairo):
    n = drawn[0]
    width, height = widget.get_allocated_width(), widget.get_allocated_height()
    if SQUARE:
        cairo.set_source_rgb(0.2, 0.3, 0.4)
        cairo.paint()
        cairo.set_source_rgb((n % 50) / 50, ((n // 7) % 30) / 30, 0.9)
        cairo.rectangle(200, 150, 100, 100)
        cairo.fill()
        return True
    cairo.set_source_rgb((n % 60) / 60, ((n // 3) % 40) / 40, 0.5)
    cairo.paint()
    cairo.set_source_rgb(1, 1, 1)
    cairo.rectangle((n * 16) % max(width, 1), 0, 64, height)
    cairo.fill()
    return True


def tick():
    drawn[0] += 1
    if SQUARE:
        area.queue_draw_area(200, 150, 100, 100)
    else:
        area.queue_draw()
    return True


def seen(_, event):
    log("motion", int(event.x_root), int(event.y_root), "%.6f" % time.monotonic(), event.get_time())


area.connect("draw", draw)
window.connect("motion-notify-event", seen)
window.connect("enter-notify-event", seen)
window.connect("map-event", lambda *_: log("mapped"))
window.connect("destroy", Gtk.main_quit)
window.fullscreen()
window.show_all()
GLib.timeout_add(1000 // RATE, tick)
Gtk.main()
