# An agent that moves the pointer through orlavisto_desktop and, in turn, as
# a minimal portal client of its own would: NotifyPointerMotionAbsolute on a
# remote-desktop session it asks for itself (someone answers the question).
# For each move it waits until the test window logs it ("motion X Y T E" in
# the window's output) and prints, per way, the median and p90 of the time
# from the call to the window seeing the motion, and to the compositor's time
# stamp on the event (whole milliseconds; the window's toolkit may hold a
# motion back until its next frame).
# argv: the folder that holds orlavisto_desktop, the window's output file
import os
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

sys.path.insert(0, sys.argv[1])
import orlavisto_desktop as desktop  # noqa: E402

MOVES = 100  # each way
PORTAL = "org.freedesktop.portal.Desktop"
window_output = open(sys.argv[2])

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = bus.get_object(PORTAL, "/org/freedesktop/portal/desktop")
screencast = dbus.Interface(portal, "org.freedesktop.portal.ScreenCast")
remote = dbus.Interface(portal, "org.freedesktop.portal.RemoteDesktop")
sender = bus.get_unique_name()[1:].replace(".", "_")
loop = GLib.MainLoop()
asked = [0]


def request(method, *arguments, options):
    """Calls a portal method that answers through a Request; its results."""
    asked[0] += 1
    token = "bench%d_%d" % (os.getpid(), asked[0])
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, token)
    answer = {}

    def responded(code, results):
        answer["code"], answer["results"] = int(code), results
        loop.quit()

    match = bus.add_signal_receiver(responded, "Response", "org.freedesktop.portal.Request",
                                    PORTAL, path)
    options = dict(options, handle_token=token)
    method(*arguments, dbus.Dictionary(options, signature="sv"))
    timer = GLib.timeout_add_seconds(90, loop.quit)
    loop.run()
    GLib.source_remove(timer)
    match.remove()
    if answer.get("code") != 0:
        print("the portal refused %s: %s" % (method._method_name, answer.get("code")), flush=True)
        sys.exit(1)
    return answer["results"]


session = request(remote.CreateSession, options={"session_handle_token": "bench%d" % os.getpid()})[
    "session_handle"]
session = dbus.ObjectPath(session)
request(remote.SelectDevices, session, options={"types": dbus.UInt32(3)})
request(screencast.SelectSources, session, options={"types": dbus.UInt32(1)})
started = request(remote.Start, session, "", options={})
node = dbus.UInt32(int(started["streams"][0][0]))
no_options = dbus.Dictionary({}, signature="sv")


def direct(x, y):
    remote.NotifyPointerMotionAbsolute(session, no_options, node, float(x), float(y))


def through_helper(x, y):
    desktop.pointer(x, y)


pending = [""]


def seen(x, y, timeout=2.0):
    """When the window saw the pointer reach (x, y), or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        # The window may be caught in the middle of writing a line.
        pending[0] += window_output.readline()
        if not pending[0].endswith("\n"):
            time.sleep(0.001)
            continue
        words = pending[0].split()
        pending[0] = ""
        if words[:3] == ["motion", str(x), str(y)]:
            return float(words[3]), int(words[4])
    return None, None


window_output.seek(0, os.SEEK_END)
ways = {"orlavisto_desktop.pointer()": through_helper, "portal call": direct}
delays = {name: [] for name in ways}
stamps = {name: [] for name in ways}
lost = {name: 0 for name in ways}
# A few moves first: the first of each way sets up what later ones reuse.
for i in range(2 * MOVES + 10):
    name = list(ways)[i % 2]
    x, y = 40 + (i * 37) % 1200, 40 + (i * 53) % 640
    sent = time.monotonic()
    ways[name](x, y)
    arrived, stamped = seen(x, y)
    if i >= 10:
        if arrived is None:
            lost[name] += 1
        else:
            delays[name].append(arrived - sent)
            stamps[name].append(stamped / 1000 - sent)
    time.sleep(0.02)


def spread(values):
    values = sorted(values)
    return "median %.2f ms, p90 %.2f ms" % (1000 * values[len(values) // 2],
                                            1000 * values[len(values) * 9 // 10])


for name, values in delays.items():
    if not values:
        print("pointer, %s: no move arrived" % name)
        continue
    print("pointer, %s: to the window %s; to the compositor's event stamp %s (%d moves, %d lost)"
          % (name, spread(values), spread(stamps[name]), len(values), lost[name]), flush=True)
