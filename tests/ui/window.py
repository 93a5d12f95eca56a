"""The setup window as a user and a screen reader meet it.

Runs inside a private session bus (and pid namespace), started by
window_test.cpp with an X server, the stand-in service and a private user
manager already up. Reads the window through the accessibility tree, types
with xdotool, saves screenshots into $OV_SHOTS. Usage: window.py SCENARIO.
"""
import os
import shutil
import subprocess
import sys
import time

import pyatspi

APP = os.environ["OV_APP"] + "/Contents/MacOS/OrlaVisto"
SHOTS = os.environ["OV_SHOTS"]
LOG = open(os.environ["OV_APP_LOG"], "ab")
HOME = os.environ["HOME"]
# The code field's accessible name (scenarios in English).
CODE_FIELD = "Glasses code"


class Failed(Exception):
    pass


def wait_for(what, predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except (LookupError, RuntimeError, AttributeError):
            value = None  # the tree changes under us while the window redraws
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed("timed out waiting for " + what + "\n" + dump())
        time.sleep(0.1)


def walk(node):
    yield node
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield from walk(child)


def frame():
    desktop = pyatspi.Registry.getDesktop(0)
    frames = []
    for app in desktop:
        if app is None:
            continue
        for child in app:
            if child is not None and child.getRoleName() == "frame" and child.name == "OrlaVisto":
                frames.append(child)
    return frames


def window():
    frames = frame()
    return frames[0] if len(frames) == 1 else None


def visible(node):
    return node.getState().contains(pyatspi.STATE_VISIBLE)


def dump():
    lines = []
    for app in pyatspi.Registry.getDesktop(0):
        for node in walk(app) if app is not None else ():
            if node.getRoleName() in ("application", "frame", "dialog", "alert") or visible(node):
                lines.append("%s %r" % (node.getRoleName(), node.name))
    return "\n".join(lines)


def find(role, name, top=None):
    for node in walk(top or window()):
        if node.getRoleName() == role and node.name == name and visible(node):
            return node
    return None


def row(title):
    """Mark name, detail text and button name of the step titled `title`."""
    label = find("label", title)
    if label is None:
        return None
    column = label.parent
    line = column.parent
    mark = [n.name for n in walk(line.getChildAtIndex(0)) if n is not line.getChildAtIndex(0)
            and visible(n)]
    texts = [column.getChildAtIndex(i) for i in range(column.childCount)]
    texts = [n for n in texts if n is not None]  # gone while we read
    detail = [n.name for n in texts if n.getRoleName() == "label" and n.name != title]
    buttons = [n.name for n in walk(line) if n.getRoleName() == "push button" and n.parent is line]
    return (mark[0] if mark else None, detail[0] if detail else "", buttons[0] if buttons else None)


def entry_text():
    field = find("text", CODE_FIELD)
    text = field.queryText()
    return text.getText(0, text.characterCount)


def click(name, top=None):
    button = wait_for("button " + name, lambda: find("push button", name, top))
    button.queryAction().doAction(0)


def type_code(code, press_return=True):
    """Clicks into the code field, replaces its text as a user would (the
    Edit menu's Select All key), types `code` and presses Return."""
    field = wait_for("the code field", lambda: find("text", CODE_FIELD))
    window_id = xdotool("search", "--sync", "--onlyvisible", "--name", "^OrlaVisto$").split()[0]
    xdotool("windowfocus", "--sync", window_id)
    origin = dict(line.split("=") for line in
                  xdotool("getwindowgeometry", "--shell", window_id).split())
    box = field.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    x = int(origin["X"]) + box.x + box.width // 2
    y = int(origin["Y"]) + box.y + box.height // 2
    xdotool("mousemove", "--sync", str(x), str(y), "click", "1")
    xdotool("key", "ctrl+a")
    xdotool("type", "--delay", "20", code)
    if press_return:
        xdotool("key", "Return")


def xdotool(*arguments):
    return subprocess.run(["xdotool", *arguments], check=True, capture_output=True,
                          text=True).stdout


def screenshot(name, whole_screen=False):
    """The window, or the whole screen where a dialog stands beside it."""
    window_id = "root" if whole_screen else xdotool(
        "search", "--onlyvisible", "--name", "^OrlaVisto$").split()[0]
    subprocess.run(["import", "-window", window_id, os.path.join(SHOTS, name + ".png")],
                   check=True)


def shot_of_window(path):
    window_id = xdotool("search", "--onlyvisible", "--name", "^OrlaVisto$").split()[0]
    subprocess.run(["import", "-window", window_id, path], check=True)


def colours(png, box):
    """The (r, g, b) of every pixel of `box` (x, y, width, height) in `png`."""
    x, y, width, height = box
    text = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                           "+repage", "-depth", "8", "txt:-"], check=True, capture_output=True,
                          text=True).stdout
    found = []
    for line in text.splitlines()[1:]:
        values = line.split("(", 1)[1].split(")", 1)[0].split(",")
        found.append(tuple(int(float(v)) for v in values[:3]))
    return found


def luminance(rgb):
    def linear(c):
        c = c / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    light, dark = sorted((luminance(a), luminance(b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def contrast_of(node, png):
    """How far the drawing of `node` stands out from the window behind it: the
    contrast of its strongest pixel against its most common one."""
    box = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    pixels = colours(png, (box.x, box.y, box.width, box.height))
    background = max(set(pixels), key=pixels.count)
    return max(contrast(p, background) for p in pixels)


def window_background(png):
    """The colour of the window's margin, beside the icon."""
    return colours(png, (4, 80, 1, 1))[0]


def color_scheme(value):
    """What a desktop's appearance setting does: GNOME's colour-scheme key."""
    from gi.repository import Gio
    Gio.Settings.new("org.gnome.desktop.interface").set_string("color-scheme", value)
    Gio.Settings.sync()


def readable_in_both(dark_shot, *wanted):
    """The desktop turns dark while the window is open: the window follows,
    and what `wanted` names ((what, node, least contrast) each) reads on
    either style."""
    png = os.path.join(SHOTS, "..", "ui-probe.png")
    for scheme, name in (("default", None), ("prefer-dark", dark_shot), ("default", None)):
        color_scheme(scheme)
        dark = scheme == "prefer-dark"

        def drawn():
            shot_of_window(png)
            return (luminance(window_background(png)) < 0.2) == dark

        wait_for("the %s style" % scheme, drawn, timeout=10)
        if name:
            screenshot(name)
        for what, find_node, least in wanted:
            seen = contrast_of(find_node(), png)
            if seen < least:
                raise Failed("%s in the %s style: contrast %.1f, wanted %.1f" %
                             (what, scheme, seen, least))
    os.remove(png)


def close_window():
    """What a window manager does when the user closes the window: it sends
    WM_DELETE_WINDOW (there is no window manager here)."""
    import ctypes

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 12)]

    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    window_id = int(xdotool("search", "--onlyvisible", "--name", "^OrlaVisto$").split()[0])
    event = ClientMessage(type=33, window=window_id, format=32,  # ClientMessage
                          message_type=x11.XInternAtom(display, b"WM_PROTOCOLS", 0))
    event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def launch():
    return subprocess.Popen([APP], stdout=LOG, stderr=LOG)


def make_newer(bundle):
    """Gives `bundle` a later version than it had, as the next release has:
    only a later CFBundleVersion replaces the copy in place."""
    plist = os.path.join(bundle, "Contents/Info.plist")
    with open(plist) as f:
        text = f.read()
    key = "<key>CFBundleVersion</key>"
    start = text.index("<string>", text.index(key)) + len("<string>")
    end = text.index("</string>", start)
    with open(plist, "w") as f:
        f.write(text[:start] + text[start:end] + ".1" + text[end:])


def expect(what, actual, wanted):
    if actual != wanted:
        raise Failed("%s: %r, wanted %r\n%s" % (what, actual, wanted, dump()))


def job_command():
    show = subprocess.run(["systemctl", "--user", "show", "-p", "MainPID",
                           "com.orlavisto.agent"], capture_output=True, text=True).stdout
    pid = show.strip().split("=")[-1]
    if pid in ("", "0"):
        return None
    # The job runs outside our pid namespace: ask systemd for its command.
    status = subprocess.run(["systemctl", "--user", "show", "-p", "ExecStart",
                             "com.orlavisto.agent"], capture_output=True, text=True).stdout
    return status


def install_link_and_remove():
    app = launch()
    wait_for("the window", window)
    # A fresh home: the install starts by itself and shows its progress.
    wait_for("the install at work", lambda: row("Install the helper")[0] == "In progress")
    screenshot("installing")
    wait_for("the install to finish",
             lambda: row("Install the helper")[0] == "Done", timeout=180)
    expect("install row", row("Install the helper"),
           ("Done", "Installed in your home folder. Nothing else on this computer was changed.",
            None))
    wait_for("the code entry", lambda: find("text", "Glasses code"))
    expect("link row", row("Link your OrlaVisto account"),
           ("Needs you",
            "Type the glasses code from your OrlaVisto account page, then choose Link.", None))
    screenshot("code-entry")

    # A second launch hands over to this one and leaves one window.
    second = subprocess.run([APP], stdout=LOG, stderr=LOG, timeout=30)
    expect("second launch status", second.returncode, 0)
    expect("windows after a second launch", len(frame()), 1)

    # Malformed and unknown codes say why in red and keep what was typed.
    type_code("W3HT")
    wait_for("the format message", lambda: row("Link your OrlaVisto account")[1].startswith(
        "A glasses code looks like"))
    expect("typed text kept", entry_text(), "W3HT")
    screenshot("link-error")
    readable_in_both("link-error-dark",
                     ("the red sentence", lambda: find("label", row(
                         "Link your OrlaVisto account")[1]), 4.5),
                     ("the orange mark", lambda: find("image", "Needs you"), 3.0),
                     ("the link to the code", lambda: find("push button", "Where is my code?"),
                      4.5))
    type_code("xxxx 9999", press_return=False)
    click("Link")
    wait_for("the unknown-code message", lambda: row("Link your OrlaVisto account")[1].startswith(
        "No OrlaVisto account has that code."))
    expect("typed text kept", entry_text(), "xxxx 9999")

    # The demo code links; the helper job runs and reports its relay up.
    type_code("demo 2026")
    ready = ("Ready. On your glasses, open OrlaVisto and choose Connect. The helper starts by "
             "itself whenever this computer is on.")
    wait_for("the ready sentence", lambda: find("label", ready), timeout=60)
    expect("link row", row("Link your OrlaVisto account"),
           ("Done", "This computer is linked to your account.", "Change code"))
    expect("screen row", row("Allow Screen Recording"), ("Done", "Allowed.", None))
    command = job_command() or ""
    if os.environ["OV_APP"] + "/Contents/Helpers/OrlaVistoHelper.app" not in command:
        raise Failed("the job does not run this copy's helper: " + command)
    screenshot("ready")
    readable_in_both("ready-dark",
                     ("the ready sentence", lambda: find("label", ready), 4.5),
                     ("a done mark", lambda: find("image", "Done"), 3.0))

    # Removal asks twice; cancelling changes nothing.
    top = window()
    click("Remove OrlaVisto…")
    dialog = wait_for("the removal question", lambda: find_dialog(
        "Remove OrlaVisto from this computer?"))
    click("Cancel", dialog)
    wait_for("the question to go", lambda: not find_dialog("Remove OrlaVisto from this computer?"))
    expect("still linked", row("Link your OrlaVisto account")[0], "Done")
    click("Remove OrlaVisto…", top)
    dialog = wait_for("the removal question", lambda: find_dialog(
        "Remove OrlaVisto from this computer?"))
    # An install run of another process holds the removal back; meanwhile
    # closing the window and Ctrl+Q leave it open, so the removal is not cut
    # short.
    import fcntl
    install_lock = open(os.path.join(HOME, ".orlavisto/install.lock"), "a")
    fcntl.flock(install_lock, fcntl.LOCK_EX)
    click("Remove", dialog)
    wait_for("the removal at work",
             lambda: row("Install the helper") == ("In progress", "Removing OrlaVisto…", None))
    keys("ctrl+q")
    close_window()
    time.sleep(1)  # what must not happen has had its time
    expect("the app during removal", app.poll(), None)
    expect("windows during removal", len(frame()), 1)
    install_lock.close()
    dialog = wait_for("the removal notice", lambda: find_dialog("OrlaVisto was removed."))
    click("OK", dialog)
    expect("exit status after removal", app.wait(timeout=30), 0)
    for path in (".orlavisto", ".orlavisto-agent.json",
                 ".config/systemd/user/com.orlavisto.agent.service"):
        if os.path.exists(os.path.join(HOME, path)):
            raise Failed("left behind: " + path)
    if job_command():
        raise Failed("the job still runs after removal")


def find_dialog(text):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        for child in app:
            if child is None or child.getRoleName() not in ("dialog", "alert", "frame"):
                continue
            for node in walk(child):
                if node.getRoleName() == "label" and node.name == text and visible(node):
                    return child
    return None


def try_again_after_a_failed_install():
    archive = os.environ["OV_BROKEN_ARCHIVE"]
    app = launch()
    wait_for("the window", window)
    failed = wait_for("the install to fail",
                      lambda: row("Install the helper")[0] == "Failed" and row("Install the helper"),
                      timeout=60)
    expect("failure", failed,
           ("Failed", "The download server did not answer. Try again in a minute.", "Try again"))
    screenshot("install-failed")
    os.rename(archive + ".aside", archive)
    click("Try again")
    wait_for("the install to finish",
             lambda: row("Install the helper")[0] == "Done", timeout=180)
    click("Done")
    expect("exit status after Done", app.wait(timeout=30), 0)


def quit_during_install():
    """Done in the middle of an install ends the window at once; the next
    window installs what the first left unfinished."""
    app = launch()
    wait_for("the window", window)
    wait_for("the install at work", lambda: row("Install the helper")[0] == "In progress")
    click("Done")
    expect("exit status after Done", app.wait(timeout=30), 0)
    marker = os.path.join(HOME, ".orlavisto/runtime/ready.json")
    if os.path.exists(marker):
        raise Failed("an install cut short is marked ready")
    app = launch()
    wait_for("the window", window)
    wait_for("the install to finish",
             lambda: row("Install the helper")[0] == "Done", timeout=180)
    if not os.path.exists(marker):
        raise Failed("the finished install is not marked ready")
    # The header bar menu's Quit, by its key.
    keys("ctrl+q")
    expect("exit status after Ctrl+Q", app.wait(timeout=30), 0)


def link_phases():
    """From Return to the green sentence, timed by phase: the lookup until
    the job is written, the helper's start, the agent's relay up, the window
    turning green."""
    app = launch()
    wait_for("the window", window)
    wait_for("the install to finish",
             lambda: row("Install the helper")[0] == "Done", timeout=180)
    unit = os.path.join(HOME, ".config/systemd/user/com.orlavisto.agent.service")
    log = os.path.join(os.environ["XDG_RUNTIME_DIR"], "orlavisto-agent.log")
    ready = ("Ready. On your glasses, open OrlaVisto and choose Connect. The helper starts by "
             "itself whenever this computer is on.")
    type_code("DEMO-2026")
    pressed = time.time()
    while not find("label", ready):
        if time.time() > pressed + 60:
            raise Failed("never green\n" + dump())
        time.sleep(0.01)
    green = time.time()
    before = time.time()
    find("label", ready)
    print("phase one look at the window (the resolution of these figures): %.3f s"
          % (time.time() - before))
    started = subprocess.run(["systemctl", "--user", "show", "-p",
                              "ExecMainStartTimestampMonotonic", "com.orlavisto.agent"],
                             capture_output=True, text=True).stdout.strip().split("=")[-1]
    started = int(started) / 1e6 + (time.time() - time.monotonic())
    written = os.stat(unit).st_mtime
    with open(log, errors="replace") as text:
        if "relay up" not in text.read():
            raise Failed("green without relay up in the log")
    relay_up = os.stat(log).st_mtime  # the agent writes nothing after it
    print("phase lookup and job written: %.3f s" % (written - pressed))
    print("phase helper started: %.3f s" % (started - written))
    print("phase relay up: %.3f s" % (relay_up - started))
    print("phase window green: %.3f s" % (green - relay_up))
    click("Done")
    expect("exit status after Done", app.wait(timeout=30), 0)


def whole_flow():
    """Download, move, install, link, update, remove: as a user goes through it."""
    downloads = os.path.join(HOME, "Downloads")
    moved = os.path.join(HOME, "Applications", "OrlaVisto.app")
    os.makedirs(downloads, exist_ok=True)
    phases = {}

    def unpack():
        subprocess.run(["tar", "xzf", os.environ["OV_TARBALL"], "-C", downloads], check=True)

    # 1. Opened from the download folder, it moves itself and starts the copy
    # there, which installs by itself.
    unpack()
    started = time.monotonic()
    opened = subprocess.run([os.path.join(downloads, "OrlaVisto.app/Contents/MacOS/OrlaVisto")],
                            stdout=LOG, stderr=LOG, timeout=60)
    expect("the downloaded copy's exit status", opened.returncode, 0)
    if not os.path.exists(os.path.join(moved, "Contents/MacOS/OrlaVisto")):
        raise Failed("nothing in ~/Applications")
    wait_for("the moved copy's window", window)
    phases["move"] = time.monotonic() - started
    started = time.monotonic()
    downloading = [0.0]

    def installed():
        status, detail, _ = row("Install the helper")
        if detail.startswith("Downloading"):
            downloading[0] = time.monotonic() - started
        return status == "Done"

    wait_for("the install to finish", installed, timeout=180)
    phases["install"] = time.monotonic() - started - downloading[0]
    screenshot("flow-1-installed")

    # 2. The code, typed; the job runs the helper of the moved copy.
    started = time.monotonic()
    type_code("DEMO-2026")
    wait_for("the link", lambda: row("Link your OrlaVisto account")[0] == "Done", timeout=60)
    phases["link"] = time.monotonic() - started
    started = time.monotonic()
    ready = ("Ready. On your glasses, open OrlaVisto and choose Connect. The helper starts by "
             "itself whenever this computer is on.")
    wait_for("the ready sentence", lambda: find("label", ready), timeout=60)
    phases["helper up"] = time.monotonic() - started
    helper = moved + "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper"
    if helper not in (job_command() or ""):
        raise Failed("the job does not run the moved copy's helper: " + str(job_command()))
    first_pid = job_pid()
    if not network_mapped(moved + "/Contents/MacOS/OrlaVisto"):
        raise Failed("the window installed and linked without its network part?")
    screenshot("flow-2-ready")
    click("Done")
    wait_for("the window to close", lambda: window() is None)

    # 3. A newer download replaces the copy and restarts the helper on it.
    # (The same download again would find its copy in place and only open it.)
    unpack()
    with open(os.path.join(downloads, "OrlaVisto.app/Contents/Resources/newer"), "w") as f:
        f.write("a newer build\n")
    make_newer(os.path.join(downloads, "OrlaVisto.app"))
    opened = subprocess.run([os.path.join(downloads, "OrlaVisto.app/Contents/MacOS/OrlaVisto")],
                            stdout=LOG, stderr=LOG, timeout=60)
    expect("the newer copy's exit status", opened.returncode, 0)
    wait_for("the updated copy's window", window)
    wait_for("the helper to restart",
             lambda: job_pid() not in (None, first_pid) and
             os.readlink("/proc/%d/exe" % job_pid()) == helper, timeout=60)
    wait_for("the ready sentence", lambda: find("label", ready), timeout=60)
    # On a home that is set up, nothing has needed the network: libcurl and
    # OpenSSL are not loaded until an install or a link asks for them.
    if network_mapped(moved + "/Contents/MacOS/OrlaVisto"):
        raise Failed("the window loaded its network part with nothing to fetch")
    screenshot("flow-3-updated")

    # 4. Removal from the window leaves nothing of the setup behind.
    top = window()
    click("Remove OrlaVisto…", top)
    dialog = wait_for("the removal question", lambda: find_dialog(
        "Remove OrlaVisto from this computer?"))
    screenshot("flow-4-remove", whole_screen=True)
    click("Remove", dialog)
    dialog = wait_for("the removal notice", lambda: find_dialog("OrlaVisto was removed."))
    click("OK", dialog)
    wait_for("the window to go", lambda: window() is None)
    for path in (".orlavisto", ".orlavisto-agent.json", "Applications/OrlaVisto.app",
                 ".config/systemd/user/com.orlavisto.agent.service",
                 ".local/share/applications/com.orlavisto.app.desktop",
                 ".local/share/icons/hicolor/scalable/apps/com.orlavisto.app.svg"):
        if os.path.exists(os.path.join(HOME, path)):
            raise Failed("left behind: " + path)
    if job_pid():
        raise Failed("the job still runs after removal")
    for name, seconds in phases.items():
        print("phase %s: %.2f s" % (name, seconds))
    print("phase download (the stand-in's, left out above): %.2f s" % downloading[0])


def replace_as_a_move_does(target, marker):
    """What a newer copy's move does to the copy at `target`: stage the new
    copy beside it, exchange the two names in one step, then move the old
    copy aside and delete it."""
    import ctypes
    folder = os.path.dirname(target)
    staging = os.path.join(folder, ".OrlaVisto-installing-1.app")
    outgoing = os.path.join(folder, ".OrlaVisto-replaced-1.app")
    shutil.copytree(target, staging, symlinks=True)
    with open(os.path.join(staging, "Contents/Resources/newer"), "w") as f:
        f.write(marker + "\n")
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    if libc.renameat2(at_fdcwd, staging.encode(), at_fdcwd, target.encode(),
                      rename_exchange) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")
    os.rename(staging, outgoing)
    shutil.rmtree(outgoing)


def running(executable):
    """Whether a process runs the file now at `executable` (a process whose
    file was renamed away or deleted does not count)."""
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.readlink("/proc/%s/exe" % pid) == executable:
                return True
        except OSError:
            continue
    return False


def update_while_open():
    """A window stays open while its copy is replaced under it: it acts no
    more and says so, and the job keeps naming the copy's place; opened again,
    it restarts the helper, which still ran the replaced file. A newer
    download opened while a window is open asks that window to quit, takes
    its place and restarts the helper on itself."""
    place = os.environ["OV_APP"]
    helper = place + "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper"
    updated = ("OrlaVisto was updated while it was open. Quit OrlaVisto and open it again.")
    ready = ("Ready. On your glasses, open OrlaVisto and choose Connect. The helper starts by "
             "itself whenever this computer is on.")
    app = launch()
    wait_for("the window", window)
    wait_for("the install to finish",
             lambda: row("Install the helper")[0] == "Done", timeout=180)
    type_code("DEMO-2026")
    wait_for("the ready sentence", lambda: find("label", ready), timeout=60)
    first_pid = job_pid()

    # 1. Replaced under the open window.
    replace_as_a_move_does(place, "a newer build")
    wait_for("the window to say it was updated", lambda: find("label", updated), timeout=15)
    if find("text", "Glasses code") or find("push button", "Start OrlaVisto"):
        raise Failed("the replaced copy's window still offers to act\n" + dump())
    # Kill the agent child: the supervisor starts the new helper at the place.
    children = subprocess.run(["pgrep", "-P", str(first_pid)], capture_output=True,
                              text=True).stdout.split()
    for child in children:
        os.kill(int(child), 9)
    time.sleep(5)  # two more polls of the window, and a restart of the child
    command = job_command() or ""
    if "replaced" in command or helper not in command:
        raise Failed("the job names another place: " + command)

    def child_runs_new_helper():
        for child in subprocess.run(["pgrep", "-P", str(first_pid)], capture_output=True,
                                    text=True).stdout.split():
            try:
                if os.readlink("/proc/%s/exe" % child) == helper:
                    return True
            except OSError:
                continue
        return False

    wait_for("an agent child of the new helper", child_runs_new_helper, timeout=15)
    screenshot("updated-while-open")

    # Quit and opened again from its place, as the window asks: the job's
    # process, still the replaced file, is restarted on the copy in place.
    click("Done")
    expect("exit status after Done", app.wait(timeout=30), 0)
    app = launch()
    wait_for("the window", window)
    wait_for("the helper to restart on the copy in place",
             lambda: job_pid() not in (None, first_pid) and
             os.readlink("/proc/%d/exe" % job_pid()) == helper, timeout=60)
    wait_for("the ready sentence", lambda: find("label", ready), timeout=60)
    first_pid = job_pid()

    # 2. A newer download opened while that window is still open.
    downloads = os.path.join(HOME, "Downloads")
    download = os.path.join(downloads, "OrlaVisto.app")
    os.makedirs(downloads, exist_ok=True)
    shutil.copytree(place, download, symlinks=True)
    with open(os.path.join(download, "Contents/Resources/newer"), "w") as f:
        f.write("the newest build\n")
    make_newer(download)
    started = time.monotonic()
    opened = subprocess.run([download + "/Contents/MacOS/OrlaVisto"], stdout=LOG, stderr=LOG,
                            timeout=60)
    moved = time.monotonic() - started
    expect("the newer download's exit status", opened.returncode, 0)
    expect("the old window's exit status", app.wait(timeout=30), 0)
    with open(os.path.join(place, "Contents/Resources/newer")) as f:
        expect("the copy in place", f.read(), "the newest build\n")
    wait_for("the new copy's window", lambda: window() and running(
        place + "/Contents/MacOS/OrlaVisto") and not find("label", updated), timeout=30)
    print("phase newer download moved in, old window gone, new copy started: %.2f s" % moved)
    print("phase until the new copy's window: %.2f s" % (time.monotonic() - started))
    wait_for("the helper to restart on the new copy",
             lambda: job_pid() not in (None, first_pid) and
             os.readlink("/proc/%d/exe" % job_pid()) == helper, timeout=60)
    wait_for("the ready sentence", lambda: find("label", ready), timeout=60)
    click("Done")
    wait_for("the window to close", lambda: window() is None)


def removed_while_open():
    """A window whose copy is deleted under it acts no more and says that the
    app was removed, not that it was updated: there is nothing to open again
    where it was."""
    place = os.environ["OV_APP"]
    removed = ("OrlaVisto was removed from its folder while it was open. To go on, open "
               "OrlaVisto from where it is now, or download it again.")
    app = launch()
    wait_for("the window", window)
    shutil.rmtree(place)
    wait_for("the window to say it was removed", lambda: find("label", removed), timeout=15)
    if (find("text", CODE_FIELD) or find("push button", "Start OrlaVisto")
            or find("push button", "Remove OrlaVisto…")):
        raise Failed("the deleted copy's window still offers to act\n" + dump())
    screenshot("removed-while-open")
    click("Done")
    expect("exit status after Done", app.wait(timeout=30), 0)


def right_to_left():
    """In a language written from right to left for which there is no
    translation, every sentence is English, and so is the layout: each row's
    mark stands left of its title, the icon left of the heading, Done right
    of Remove."""
    def left(node):
        return node.queryComponent().getExtents(pyatspi.WINDOW_COORDS).x

    app = launch()
    wait_for("the window", window)
    title = wait_for("the install row", lambda: find("label", "Install the helper"))
    line = title.parent.parent
    expect("the install row's mark left of its title",
           left(line.getChildAtIndex(0)) < left(title), True)
    heading = find("label", "Set up OrlaVisto on this computer")
    icon = [n for n in walk(window()) if n.getRoleName() == "image" and n.name == "OrlaVisto"][0]
    expect("the icon left of the heading", left(icon) < left(heading), True)
    expect("Done right of Remove", left(find("push button", "Remove OrlaVisto…")) <
           left(find("push button", "Done")), True)
    screenshot("right-to-left-language")
    click("Done")
    expect("exit status after Done", app.wait(timeout=30), 0)


# A window on the session bus that leaves, as a closing one does, when it is
# called with the method named by its argument: before it answers.
FAKE_OWNER = r"""
import os, sys
from gi.repository import Gio, GLib

vanish_on = sys.argv[1]
node = Gio.DBusNodeInfo.new_for_xml(
    "<node><interface name='org.gtk.Actions'><method name='DescribeAll'>"
    "<arg type='a{s(bgav)}' direction='out'/></method></interface>"
    "<interface name='org.freedesktop.Application'><method name='Activate'>"
    "<arg type='a{sv}' direction='in'/></method></interface></node>")

def called(connection, sender, path, interface, method, parameters, invocation):
    if method == vanish_on:
        os._exit(0)
    if method == "DescribeAll":
        invocation.return_value(GLib.Variant("(a{s(bgav)})", ({},)))
    else:
        invocation.return_value(None)

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
for interface in node.interfaces:
    bus.register_object("/com/orlavisto/app", interface, called, None, None)
reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", GLib.Variant("(su)", ("com.orlavisto.app", 4)), None,
                      Gio.DBusCallFlags.NONE, -1, None)
print("owner", reply.unpack()[0], flush=True)
GLib.MainLoop().run()
"""


def name_owner_pid():
    """The pid of the process that owns the application's name, or None."""
    answer = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                             "--object-path", "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.GetConnectionUnixProcessID",
                             "com.orlavisto.app"], capture_output=True, text=True)
    if answer.returncode != 0:
        return None
    return int(answer.stdout.strip("()\n, ").split()[-1])


def reopen_after_close():
    """Opened again while the window it finds on the session bus is closing:
    that window leaves before it answers, when the launch asks it for its
    actions or when it asks it to come to the front. The launch then becomes
    the window itself."""
    for vanish_on in ("DescribeAll", "Activate"):
        owner = subprocess.Popen(["/usr/bin/python3", "-c", FAKE_OWNER, vanish_on],
                                 stdout=subprocess.PIPE, stderr=LOG, text=True)
        expect("the stand-in window's name", owner.stdout.readline(), "owner 1\n")
        app = launch()
        expect("the stand-in window, gone on " + vanish_on, owner.wait(timeout=30), 0)
        wait_for("the window after the stand-in left on " + vanish_on, window)
        expect("the launch still running after " + vanish_on, app.poll(), None)
        wait_for("the name owned by the window", lambda: name_owner_pid() == app.pid)
        click("Done")
        expect("exit status after Done", app.wait(timeout=30), 0)
        wait_for("the window to close", lambda: window() is None)


def demo():
    """Drives the demo on a private display: opens the downloaded app, types the
    demo code when the window asks for it, and says what happens as it goes."""
    def say(text):
        print(text, flush=True)

    def shot(name):
        screenshot(name)
        say("  screenshot: " + os.path.join(SHOTS, name + ".png"))

    say("Opening OrlaVisto from ~/Downloads…")
    subprocess.run([APP], stdout=LOG, stderr=LOG, timeout=60)
    wait_for("the window", window, timeout=60)
    say("It moved itself to ~/Applications and opened from there.")
    seen = None
    while row("Install the helper")[0] != "Done":
        status = row("Install the helper")
        if status and status != seen and status[0] in ("In progress", "Failed"):
            say("Install the helper: " + status[1])
            if status[0] == "Failed":
                shot("demo-install-failed")
                raise Failed("the installation failed")
            seen = status
        time.sleep(0.2)
    say("Install the helper: done.")
    shot("demo-1-installed")
    say("Typing the glasses code DEMO-2026…")
    type_code("DEMO-2026")
    ready = ("Ready. On your glasses, open OrlaVisto and choose Connect. The helper starts by "
             "itself whenever this computer is on.")
    wait_for("the ready sentence", lambda: find("label", ready), timeout=90)
    say(ready)
    shot("demo-2-ready")
    say("The window stays open; press Ctrl-C to stop the demo.")
    while window() is not None:
        time.sleep(1)


def clipped(width):
    """What of the window lies outside a content `width` pixels wide, or a
    window grown wider than that: a text too long for it. GTK never squeezes a
    widget below what its text needs, so a text that does not fit shows as
    one of these."""
    top = window()
    whole = top.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    problems = [] if whole.width == width else ["the window is %d wide" % whole.width]
    for node in walk(top):
        if node is top or not visible(node):
            continue
        box = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        if box.width > 0 and (box.x < 0 or box.x + box.width > width):
            problems.append("%s %r spans %d to %d" % (node.getRoleName(), node.name, box.x,
                                                       box.x + box.width))
    return problems


def in_language():
    """The window in the session's language ($LANGUAGE), through each row's
    longest states: a failed install with its button, the code entry and the
    longest link error, a linked computer whose display lacks XTEST, and a
    stopped helper with the Start button. Nothing may be cut off at the
    window's fixed width, and no English may be left where the language has
    its own words."""
    import gettext
    language = os.environ["LANGUAGE"]
    catalogue = gettext.translation(
        "orlavisto", os.environ["OV_APP"] + "/Contents/Resources/locale", [language])
    _ = catalogue.gettext
    width = 540
    seen = []

    def check(state):
        deadline = time.monotonic() + 5  # a relayout may be under way
        while True:
            try:
                problems = clipped(width)
            except (LookupError, RuntimeError, AttributeError):
                problems = ["the tree changed while read"]
            if not problems:
                break
            if time.monotonic() > deadline:
                raise Failed("%s does not fit: %s\n%s" % (state, problems, dump()))
            time.sleep(0.1)
        seen.append(state)

    install, link = _("Install the helper"), _("Link your OrlaVisto account")
    screen, control = _("Allow Screen Recording"), _("Allow Accessibility")
    archive = os.environ["OV_BROKEN_ARCHIVE"]
    app = launch()
    wait_for("the window", window)
    wait_for("the heading", lambda: find("label", _("Set up OrlaVisto on this computer")))
    if language == "de":  # the catalogue is the German one, read as such
        expect("heading", _("Set up OrlaVisto on this computer"), "OrlaVisto einrichten")
    failed = wait_for("the install to fail", lambda: row(install)[0] == _("Failed") and
                      row(install), timeout=60)
    expect("failure", failed, (_("Failed"), _("The download server did not answer. Try again in "
                                             "a minute."), _("Try again")))
    check("a failed install")
    os.rename(archive + ".aside", archive)
    click(_("Try again"))
    wait_for("the install at work", lambda: row(install)[0] == _("In progress"))
    check("an install at work")
    wait_for("the install to finish", lambda: row(install)[0] == _("Done"), timeout=180)
    wait_for("the code entry", lambda: find("text", _("Glasses code")))
    expect("link row", row(link), (_("Needs you"), _("Type the glasses code from your OrlaVisto "
                                                     "account page, then choose Link."), None))
    wait_for("the Link button", lambda: find("push button", _("Link")))
    wait_for("the code link", lambda: find("push button", _("Where is my code?")))
    check("the code entry")
    screenshot("code-entry-" + language)

    # Without XTEST nothing can type into the window: the code goes in as a
    # screen reader's user puts it there.
    def enter_code(code):
        field = wait_for("the code field", lambda: find("text", _("Glasses code")))
        field.queryEditableText().setTextContents(code)
        click(_("Link"))

    enter_code("xxxx 9999")
    unknown = _("No OrlaVisto account has that code. Sign in at %s and copy the glasses code "
                "from your account page.")
    wait_for("the unknown-code message",
             lambda: row(link)[1].startswith(unknown.split("%s")[0]))
    check("the longest link error")

    enter_code("demo 2026")
    wait_for("the ready sentence", lambda: find("label", _(
        "Ready. On your glasses, open OrlaVisto and choose Connect. The helper starts by itself "
        "whenever this computer is on.")), timeout=60)
    expect("link row", row(link), (_("Done"), _("This computer is linked to your account."),
                                   _("Change code")))
    expect("screen row", row(screen), (_("Done"), _("Allowed."), None))
    expect("control row", row(control), (_("Needs you"), _(
        "Optional. This computer's display does not let other apps move the pointer and type (it "
        "has no XTEST extension), so your glasses can show the screen but not control it."),
        None))
    check("a linked computer without XTEST")
    screenshot("ready-" + language)

    # The rows of a Wayland session's portal, through their longest states:
    # the helper is held still and its status file says what one on Wayland
    # would. Stopping the job ends it all the same.
    import signal
    pid = wait_for("the job's pid", job_pid)
    os.kill(pid, signal.SIGSTOP)
    allow = _("Allow…")
    portal_states = [
        ("a question not asked yet", (False, False, "none", 0, False, False),
         (_("Needs you"), _("Choose Allow…: the desktop will ask whether to share the screen and "
                            "allow remote control."), allow),
         (_("Needs you"), _("Optional. The desktop asks for remote control together with the "
                            "screen."), allow)),
        ("a closed question", (False, False, "cancelled", 1, True, False),
         (_("Needs you"), _("The desktop's question was closed without an answer. Choose Allow… "
                            "to be asked again."), allow),
         (_("Needs you"), _("Optional. The desktop asks for remote control together with the "
                            "screen."), allow)),
        ("no sharing service", (False, False, "unavailable", 0, False, False),
         (_("Failed"), _("The desktop's screen sharing service is not running. Log out and log "
                         "in again; if that does not help, install xdg-desktop-portal and the "
                         "portal for your desktop."), allow),
         (_("Waiting"), _("So your glasses can move the pointer and type. Optional."), None)),
        ("control forgotten at logout", (True, False, "none", 1, True, False),
         (_("Done"), _("Allowed."), None),
         (_("Needs you"), _("Optional. This desktop forgets remote control at logout and asks "
                            "again once after each login. Choose Allow… to allow it now."),
          allow)),
    ]
    for state, report, screen_row, control_row in portal_states:
        write_status(pid, *report)
        wait_for(state, lambda: row(screen) == screen_row and row(control) == control_row)
        check(state)
    screenshot("portal-" + language)

    subprocess.run(["systemctl", "--user", "stop", "com.orlavisto.agent"], check=True)
    wait_for("the Start button", lambda: find("push button", _("Start OrlaVisto")), timeout=30)
    check("a stopped helper")

    # No English is left where the language has words of its own.
    english = {n.name for n in walk(window()) if visible(n) and n.name
               and _(n.name) != n.name}
    if english:
        raise Failed("still in English: %r" % english)
    click(_("Done"))
    expect("exit status after Done", app.wait(timeout=30), 0)
    print("phase states that fit: " + ", ".join(seen))


def focused():
    """Role and name of what has the keyboard focus in the window, or None."""
    top = window()
    for node in walk(top):
        if node is not top and node.getState().contains(pyatspi.STATE_FOCUSED) and visible(node):
            return (node.getRoleName(), node.name)
    return None


def find_named(name):
    """The visible node called `name`, whatever its role."""
    for node in walk(window()):
        if node.name == name and visible(node):
            return node
    return None


def menu_open():
    return any(n.getRoleName() == "menu item" and n.name == "Quit OrlaVisto Setup" and visible(n)
               for app in pyatspi.Registry.getDesktop(0) if app is not None for n in walk(app))


def point_at(node):
    """Rests the pointer on the middle of `node`."""
    window_id = xdotool("search", "--sync", "--onlyvisible", "--name", "^OrlaVisto$").split()[0]
    origin = dict(line.split("=") for line in
                  xdotool("getwindowgeometry", "--shell", window_id).split())
    box = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    xdotool("mousemove", "--sync", str(int(origin["X"]) + box.x + box.width // 2),
            str(int(origin["Y"]) + box.y + box.height // 2))


def keys(*names, delay=0.0):
    window_id = xdotool("search", "--sync", "--onlyvisible", "--name", "^OrlaVisto$").split()[0]
    xdotool("windowfocus", "--sync", window_id)
    for name in names:
        xdotool("key", name)
        time.sleep(delay)


def keyboard_only():
    """Return and Space never reach removal by themselves; Tab reaches
    everything; the code is typed where the focus already is."""
    app = launch()
    wait_for("the window", window)
    wait_for("the install at work", lambda: row("Install the helper")[0] == "In progress")
    # Installing: the field is hidden, and nothing else holds the focus.
    expect("focus while installing", focused(), None)
    keys("W", "3", "Return", "space")
    time.sleep(0.5)
    if find_dialog("Remove OrlaVisto from this computer?"):
        raise Failed("keys typed during the install opened the removal question")
    wait_for("the install to finish",
             lambda: row("Install the helper")[0] == "Done", timeout=180)
    wait_for("the focus in the code field", lambda: focused() == ("text", "Glasses code"))

    # Typed at once, then Return pressed again and again while it is checked,
    # with the pointer resting on the header bar and then on its menu button:
    # the keys go into the field, and no menu opens.
    window_id = xdotool("search", "--sync", "--onlyvisible", "--name", "^OrlaVisto$").split()[0]
    xdotool("windowfocus", "--sync", window_id)
    point_at(wait_for("the title", lambda: find("label", "OrlaVisto")))
    xdotool("type", "--delay", "20", "demo ")
    point_at(wait_for("the menu button", lambda: find_named("Main Menu")))
    time.sleep(0.5)
    xdotool("type", "--delay", "20", "2026")
    keys("Return", "Return", "Return", "Return", delay=0.3)
    wait_for("the link", lambda: row("Link your OrlaVisto account")[0] == "Done", timeout=60)
    expect("the menu after typing", menu_open(), False)
    expect("the window after typing", app.poll(), None)
    keys("Return", "space", "Return", delay=0.2)
    time.sleep(0.5)
    if find_dialog("Remove OrlaVisto from this computer?"):
        raise Failed("Return after linking opened the removal question")
    expect("focus once linked", focused(), None)

    # Tab walks every control; the title bar's window buttons are, in every
    # GTK window, for the pointer only.
    controls = {(n.getRoleName(), n.name) for n in walk(window())
                if n.getRoleName() in ("push button", "text") and visible(n)
                and n.name not in ("Minimize", "Maximize", "Close")}
    reached = set()
    for _ in range(2 * len(controls) + 2):
        keys("Tab")
        reached.add(wait_for("a focus", focused))
    if not controls <= reached:
        raise Failed("Tab never reaches %r (reached %r)" % (controls - reached, reached))

    # Removal by keyboard: Tab to it, Return; the question's default is
    # Cancel, and Escape answers it so.
    for _ in range(len(controls) + 2):
        if focused() == ("push button", "Remove OrlaVisto…"):
            break
        keys("Tab")
    expect("focus on removal", focused(), ("push button", "Remove OrlaVisto…"))
    keys("Return")
    dialog = wait_for("the removal question", lambda: find_dialog(
        "Remove OrlaVisto from this computer?"))
    keys_in = [n for n in walk(dialog) if n.getState().contains(pyatspi.STATE_FOCUSED)]
    if keys_in and keys_in[-1].name == "Remove":
        raise Failed("the removal question starts with the focus on Remove")
    xdotool("key", "Escape")
    wait_for("the question to go", lambda: not find_dialog("Remove OrlaVisto from this computer?"))
    expect("still linked", row("Link your OrlaVisto account")[0], "Done")
    expect("still installed", os.path.exists(os.path.join(HOME, ".orlavisto")), True)

    # Change code by keyboard puts the focus in the field, with the text ready.
    for _ in range(len(controls) + 2):
        if focused() == ("push button", "Change code"):
            break
        keys("Tab")
    keys("Return")
    wait_for("the focus in the code field", lambda: focused() == ("text", "Glasses code"))
    # F10 opens the header bar's menu, Escape closes it.
    keys("F10")
    wait_for("the menu", menu_open)
    keys("Escape")
    wait_for("the menu to close", lambda: not menu_open())
    # Closing the window quits, as Done does, and leaves the helper running.
    close_window()
    expect("exit status after closing", app.wait(timeout=30), 0)
    if not job_pid():
        raise Failed("closing the window stopped the helper")


def libraries_of(executable):
    """The files mapped by the one running process of `executable`."""
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.readlink("/proc/%s/exe" % pid) == executable:
                with open("/proc/%s/maps" % pid) as maps:
                    return {line.split()[-1] for line in maps if "/" in line}
        except OSError:
            continue
    raise Failed("no process of " + executable)


def network_mapped(executable):
    return any(os.path.basename(path).startswith(("libOrlaVistoNetwork", "libcurl", "libssl"))
               for path in libraries_of(executable))


def job_pid():
    show = subprocess.run(["systemctl", "--user", "show", "-p", "MainPID",
                           "com.orlavisto.agent"], capture_output=True, text=True).stdout
    pid = show.strip().split("=")[-1]
    return None if pid in ("", "0") else int(pid)


def manager_not_answering():
    """A user manager that does not answer leaves the helper's state unknown:
    the window says so, and offers nothing that would have to go through it,
    until the manager answers again."""
    import signal
    app = launch()
    wait_for("the window", window)
    wait_for("the install to finish",
             lambda: row("Install the helper")[0] == "Done", timeout=180)
    type_code("DEMO-2026")
    pid = wait_for("the job's pid", job_pid, timeout=60)
    wait_for("the Remove button", lambda: find("push button", "Remove OrlaVisto…"))
    # The job's parent is the manager that started it.
    with open("/proc/%d/status" % pid) as status:
        manager = int(next(line for line in status if line.startswith("PPid:")).split()[1])
    unknown = ("The service manager is not answering, so it is unknown whether OrlaVisto is "
               "running. Try again in a minute; if this keeps happening, log out and in.")
    os.kill(manager, signal.SIGSTOP)
    try:
        frozen = time.monotonic()
        wait_for("the unknown state", lambda: find("label", unknown), timeout=60)
        print("phase a frozen manager seen as not answering: %.1f s" % (time.monotonic() - frozen))
        for button in ("Start OrlaVisto", "Remove OrlaVisto…", "Change code"):
            if find("push button", button) is not None:
                raise Failed("%s offered\n%s" % (button, dump()))
        expect("link row", row("Link your OrlaVisto account"),
               ("Done", "This computer is linked to your account.", None))
        screenshot("manager-not-answering")
    finally:
        os.kill(manager, signal.SIGCONT)
    wait_for("the manager's answer", lambda: find("push button", "Remove OrlaVisto…")
             and not find("label", unknown), timeout=60)
    click("Done")
    expect("exit status after Done", app.wait(timeout=30), 0)


def write_status(pid, screen, input_, answer, asks, control, remembered):
    """Writes the status file as a supervisor on Wayland does, replacing it
    whole so the window's watch sees one change."""
    import json
    path = os.path.join(HOME, ".orlavisto/status.json")
    status = {"screen": screen, "input": input_, "supervisor": pid, "agent": 0,
              "time": time.time(),
              "portal": {"answer": answer, "asks": asks, "control": control,
                         "remembered": remembered}}
    with open(path + ".scenario", "w") as out:
        json.dump(status, out)
    os.replace(path + ".scenario", path)


def pending_signals(pid):
    """The signals sent to `pid` that wait for it to run again, as a mask."""
    mask = 0
    for line in open("/proc/%d/status" % pid):
        if line.startswith(("SigPnd:", "ShdPnd:")):
            mask |= int(line.split()[1], 16)
    return mask


def portal_rows():
    """On Wayland the rows follow the supervisor's portal report, and Allow…
    asks that supervisor. The running helper (on this X display) is held
    still, and the status file then says what one on Wayland would."""
    import signal
    launch()
    wait_for("the window", window)
    wait_for("the install to finish",
             lambda: row("Install the helper")[0] == "Done", timeout=180)
    type_code("demo 2026")
    wait_for("the helper", lambda: row("Allow Screen Recording")[0] == "Done", timeout=60)
    pid = wait_for("the job's pid", job_pid)
    os.kill(pid, signal.SIGSTOP)

    write_status(pid, False, False, "none", 0, False, False)
    asks = ("Choose Allow…: the desktop will ask whether to share the screen and allow remote "
            "control.")
    wait_for("the question to ask", lambda: row("Allow Screen Recording") ==
             ("Needs you", asks, "Allow…"))
    expect("control row", row("Allow Accessibility"),
           ("Needs you", "Optional. The desktop asks for remote control together with the screen.",
            "Allow…"))
    wait_for("the summary", lambda: find(
        "label", "One more step: choose Allow… and answer the desktop's question."))
    screenshot("portal-not-asked")
    click("Allow…")
    wait_for("the ask to reach the helper",
             lambda: pending_signals(pid) & (1 << (signal.SIGUSR1 - 1)))

    write_status(pid, False, False, "asking", 0, True, False)
    wait_for("the open question", lambda: row("Allow Screen Recording") ==
             ("In progress", "Answer the question the desktop shows on the screen.", None))

    write_status(pid, False, False, "cancelled", 1, True, False)
    wait_for("the closed question", lambda: row("Allow Screen Recording") ==
             ("Needs you", "The desktop's question was closed without an answer. Choose Allow… "
              "to be asked again.", "Allow…"))
    screenshot("portal-cancelled")

    write_status(pid, True, False, "none", 1, True, False)
    wait_for("control forgotten at logout", lambda: row("Allow Accessibility") ==
             ("Needs you", "Optional. This desktop forgets remote control at logout and asks "
              "again once after each login. Choose Allow… to allow it now.", "Allow…"))
    expect("screen row", row("Allow Screen Recording"), ("Done", "Allowed.", None))
    screenshot("portal-control-forgotten")
    os.kill(pid, signal.SIGKILL)


SCENARIOS = {
    "portal-rows": portal_rows,
    "demo": demo,
    "whole-flow": whole_flow,
    "install-link-remove": install_link_and_remove,
    "try-again": try_again_after_a_failed_install,
    "keyboard": keyboard_only,
    "quit-during-install": quit_during_install,
    "link-phases": link_phases,
    "update-while-open": update_while_open,
    "removed-while-open": removed_while_open,
    "right-to-left": right_to_left,
    "reopen-after-close": reopen_after_close,
    "in-language": in_language,
    "manager-not-answering": manager_not_answering,
}

if __name__ == "__main__":
    try:
        SCENARIOS[sys.argv[1]]()
    except Failed as failure:
        print("FAILED:", failure)
        job = subprocess.run(["systemctl", "--user", "status", "com.orlavisto.agent"],
                             capture_output=True, text=True)
        print("--- the job:\n" + job.stdout + job.stderr)
        log = os.path.join(os.environ.get("XDG_RUNTIME_DIR", ""), "orlavisto-agent.log")
        if os.path.exists(log):
            print("--- its log:\n" + open(log, errors="replace").read()[-4000:])
        sys.exit(1)
    print("ok")
