# An agent that moves the pointer through orlavisto_desktop and, in turn, as
# a minimal portal client of its own would: NotifyPointerMotionAbsolute on a
# remote-desktop session it asks for itself (someone answers the question).
# For each move it waits until the test window logs it ("motion X Y T E" in
# the window's output) and prints, per way, the median and p90 of the time
# from the call to the window seeing the motion, and to the compositor's time
# stamp on the event (whole milliseconds; the window's toolkit may hold a
# motion back until its next frame).
# The pointer as the pictures describe it, on the same moves: from the call
# until orlavisto_desktop's frame().cursor shows the new position (moves
# through the helper), and until a minimal PipeWire client of the agent's own
# session (cursor_meta_client, beside the bench program that runs this
# agent) sees the compositor's cursor meta say it (all moves); with what the
# compositor sent: the meta's size, buffers with pixels, buffers carrying
# only the pointer, and new shapes.
# argv: the folder that holds orlavisto_desktop, the window's output file
import os
import subprocess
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
properties = dbus.Interface(portal, "org.freedesktop.DBus.Properties")
modes = int(properties.Get("org.freedesktop.portal.ScreenCast", "AvailableCursorModes"))
sources = {"types": dbus.UInt32(1)}
if modes & 4:
    sources["cursor_mode"] = dbus.UInt32(4)
request(screencast.SelectSources, session, options=sources)
started = request(remote.Start, session, "", options={})
node = dbus.UInt32(int(started["streams"][0][0]))
no_options = dbus.Dictionary({}, signature="sv")

remote_fd = screencast.OpenPipeWireRemote(session, no_options).take()
client_path = os.path.join(os.path.dirname(os.readlink("/proc/%d/exe" % os.getppid())),
                           "cursor_meta_client")
client = subprocess.Popen([client_path, str(remote_fd), str(int(node))], stdout=subprocess.PIPE,
                          pass_fds=(remote_fd,))
os.close(remote_fd)
os.set_blocking(client.stdout.fileno(), False)
client_lines = []  # (T, chunk, meta size, id, x, y, bitmap width)
client_partial = [b""]


def client_read():
    try:
        chunk = os.read(client.stdout.fileno(), 65536)
    except BlockingIOError:
        return
    data = client_partial[0] + (chunk or b"")
    *whole, client_partial[0] = data.split(b"\n")
    for line in whole:
        words = line.split()
        if len(words) == 11 and words[0] == b"buffer" and words[3] != b"0":
            client_lines.append((float(words[1]), int(words[2]), int(words[3]), int(words[4]),
                                 int(words[5]), int(words[6]), int(words[9])))
        elif len(words) == 11:
            client_lines.append((float(words[1]), int(words[2]), 0, 0, 0, 0, -1))


def client_saw(x, y, since, timeout=2.0):
    """When the minimal client first got the pointer at (x, y), or None."""
    deadline = time.monotonic() + timeout
    while True:
        client_read()
        for t, _, _, ident, cx, cy, _ in client_lines:
            if t >= since and ident and (cx, cy) == (x, y):
                return t
        if time.monotonic() > deadline:
            return None
        time.sleep(0.001)


def cursor_shown(x, y, timeout=2.0):
    """When frame().cursor first showed the pointer at (x, y), or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        shown = desktop.frame(timeout=0.1)
        now = time.monotonic()
        cursor = shown and shown.cursor
        if cursor is not None and (cursor.x, cursor.y) == (x, y):
            return now
        time.sleep(0.0002)
    return None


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
cursor_delays, meta_delays, cursor_lost, meta_lost = [], [], [0], [0]
# A few moves first: the first of each way sets up what later ones reuse.
for i in range(2 * MOVES + 10):
    name = list(ways)[i % 2]
    x, y = 40 + (i * 37) % 1200, 40 + (i * 53) % 640
    sent = time.monotonic()
    ways[name](x, y)
    shown = cursor_shown(x, y) if ways[name] is through_helper else None
    arrived, stamped = seen(x, y)
    meta = client_saw(x, y, sent)
    if i >= 10:
        if arrived is None:
            lost[name] += 1
        else:
            delays[name].append(arrived - sent)
            stamps[name].append(stamped / 1000 - sent)
        if ways[name] is through_helper:
            if shown is None:
                cursor_lost[0] += 1
            else:
                cursor_delays.append(shown - sent)
        if meta is None:
            meta_lost[0] += 1
        else:
            meta_delays.append(meta - sent)
    time.sleep(0.02)
client.terminate()
client_read()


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

if cursor_delays:
    print("cursor, orlavisto_desktop.pointer() until frame().cursor shows it: %s (%d moves, %d "
          "not shown)" % (spread(cursor_delays), len(cursor_delays), cursor_lost[0]), flush=True)
if meta_delays:
    print("cursor, any move until a minimal PipeWire client gets the compositor's cursor meta: "
          "%s (%d moves, %d not seen)" % (spread(meta_delays), len(meta_delays), meta_lost[0]),
          flush=True)
sizes = sorted({line[2] for line in client_lines if line[2]})
print("cursor meta from the compositor: size %s bytes; %d buffers: %d with pixels, %d with the "
      "pointer alone, %d with a new shape" % (
          ", ".join(map(str, sizes)) or "none", len(client_lines),
          sum(1 for line in client_lines if line[1] > 0),
          sum(1 for line in client_lines if line[1] == 0),
          sum(1 for line in client_lines if line[6] >= 0)), flush=True)
