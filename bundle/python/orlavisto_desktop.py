"""The screen and the input of this computer, as the OrlaVisto helper offers them.

One API on both kinds of desktop session:

- On Wayland the helper holds the desktop's sharing grant and hands the
  agent its frames and input over a private channel (the file descriptor
  named by OV_DESKTOP_CHANNEL, which this module takes out of the
  environment when imported: the agent's own subprocesses do not get the
  channel): frames lie in memory shared with the helper, read-only to the
  agent, so reading them copies nothing.
- On X11 the module reads the screen itself through the X server's shared
  memory extension and sends input through XTEST.

    import orlavisto_desktop as desktop

    if desktop.available():
        frame = desktop.frame(timeout=1.0)
        if frame is not None:
            print(frame.width, frame.height, frame.serial)
            first_pixel = bytes(frame.pixels[0:4])  # B, G, R, unused
            if frame.cursor is not None:  # the pointer, newer than the pixels
                print(frame.cursor.x, frame.cursor.y, frame.cursor.visible)
    if desktop.controls():  # input reaches the desktop now
        desktop.pointer(100, 200)
        desktop.button(1, True)
        desktop.button(1, False)
        desktop.type_text("Grüße @ 10 €\n")

Each input call answers True when it was accepted. The module may be used
from several threads at once. Only the standard library is used.
"""

import ctypes
import ctypes.util
import mmap
import os
import select
import socket
import struct
import threading
import time

__all__ = ["available", "controls", "frame", "pointer", "button", "scroll", "key", "type_text",
           "Frame", "Cursor", "CursorImage"]


class Frame:
    """One frame, BGRx: four bytes a pixel, `stride` bytes a row.

    `pixels` is a read-only buffer onto memory shared with the helper, the
    desktop or the X server; it stays valid until the next call of frame().
    Copy what you need to keep (bytes(frame.pixels)).

    `damage` lists rectangles (x, y, width, height) in frame pixels that
    cover every pixel that changed since the frame this agent was given
    before: the whole frame when that is not known (the first frame, a new
    size), and none for the same frame again.
    """

    __slots__ = ("width", "height", "stride", "format", "serial", "pixels", "received", "damage",
                 "cursor")

    def __init__(self, width, height, stride, serial, pixels, received, damage=None, cursor=None):
        self.width = width
        self.height = height
        self.stride = stride
        self.format = "BGRx"
        self.serial = serial
        self.pixels = pixels
        # When the helper (or, on X11, this module) got the frame, on the
        # clock of time.monotonic(): how old the picture is.
        self.received = received
        # The pointer as the helper (or the X server) had it when frame()
        # returned, which may be newer than the pixels; None when nothing
        # is known of it.
        self.cursor = cursor
        self.damage = [(0, 0, width, height)] if damage is None else damage

    def _again(self, cursor):
        """This frame once more: nothing in it changed since, but the pointer
        may have moved."""
        return Frame(self.width, self.height, self.stride, self.serial, self.pixels,
                     self.received, damage=[], cursor=cursor)

    def __repr__(self):
        return "<orlavisto_desktop.Frame %dx%d serial %d>" % (self.width, self.height, self.serial)


class CursorImage:
    """The pointer's shape: `width` x `height` pixels, BGRA with premultiplied
    alpha, rows packed (four bytes a pixel); (`hot_x`, `hot_y`) is the hotspot
    within it. `serial` changes with the shape.

    Through the helper `pixels` is a read-only buffer onto memory shared with
    it, valid until the shape changed three more times: copy it
    (bytes(image.pixels)) to keep it.
    """

    __slots__ = ("width", "height", "hot_x", "hot_y", "pixels", "serial")

    def __init__(self, width, height, hot_x, hot_y, pixels, serial):
        self.width, self.height = width, height
        self.hot_x, self.hot_y = hot_x, hot_y
        self.pixels = pixels
        self.serial = serial

    def __repr__(self):
        return "<orlavisto_desktop.CursorImage %dx%d hotspot %d,%d serial %d>" % (
            self.width, self.height, self.hot_x, self.hot_y, self.serial)


class Cursor:
    """The pointer: its hotspot at (`x`, `y`) in frame pixels, whether it is
    `visible` (over the screen shown, with a shape that shows), and its
    `image`, or None while its shape is not known. When not visible, `x`
    and `y` are where it was last seen."""

    __slots__ = ("x", "y", "visible", "image")

    def __init__(self, x, y, visible, image):
        self.x, self.y = x, y
        self.visible = visible
        self.image = image

    def __repr__(self):
        return "<orlavisto_desktop.Cursor %d,%d%s>" % (
            self.x, self.y, "" if self.visible else " hidden")


def _with_cursor(frame, cursor):
    """`frame` with `cursor`: the same object while the cursor is the same,
    so that a frame handed out earlier keeps what it said."""
    if frame is None or frame.cursor is cursor:
        return frame
    return Frame(frame.width, frame.height, frame.stride, frame.serial, frame.pixels,
                 frame.received, damage=frame.damage, cursor=cursor)


# The channel's messages, as the helper's desktop module writes and reads them
# (little-endian, packed).
_ASK_POINTER, _ASK_BUTTON, _ASK_SCROLL, _ASK_KEY, _ASK_FRAME, _ASK_REACH = 1, 2, 3, 4, 5, 6
_TELL_MEMORY, _TELL_GRANT, _TELL_FRAME, _TELL_REACH = 16, 17, 18, 19
# How the helper can type a keysym: not at all, by the layout's keys, by
# Unicode entry (GTK applications), or not known (no keymap).
_REACH_NONE, _REACH_KEYS, _REACH_ENTRY, _REACH_UNKNOWN = 0, 1, 2, 3
_MAGIC = 0x5246564F
_LATEST_SERIAL = 16  # offset of the newest frame's serial in the header
# serial, width, height, stride, format, offset, when the helper got it (ns)
_SLOT = struct.Struct("<QIIIIQQ")
_NO_SLOT = 0xFFFFFFFF
_MEMORY = struct.Struct("<BIQI")  # then the memories alive, 4 bytes each
_GRANT = struct.Struct("<BBB")
_FRAME = struct.Struct("<BII")
# The pointer in the header, after the four slots: sequence (odd while
# written), known, visible, unused, x, y, shape serial, width, height, hot_x,
# hot_y, offset of the shape in the file.
_CURSOR_AT = 32 + 4 * _SLOT.size
_CURSOR = struct.Struct("<IBBHiiQIIiiQ")
_SEQUENCE = struct.Struct("<I")
_RECT = struct.Struct("<IIII")  # after the slot, a count then the rectangles
_LARGEST_MESSAGE = 1024
_REACH = struct.Struct("<BIB")
# The helper answers at once; past this the question counts as unanswered.
_REACH_WAIT = 5.0


class _Channel:
    """The helper's channel: frames in a shared memory file, input as messages.

    Safe from several threads. One lock guards what the helper told; at most
    one thread waits on the socket at a time (the reader), without the lock,
    and handles what arrives under it, so that a frame(timeout) waiting for
    its answer never holds up input or available() in other threads. Input
    goes out without the lock: the socket keeps each message whole, and a
    send that waits for room (the helper reads no more while the desktop
    lags behind) waits alone.
    """

    def __init__(self, fd):
        self._socket = socket.socket(fileno=fd)
        self._socket.setblocking(True)
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._reading = False
        self._memory = None  # the frames' file, whose header tells the newest serial
        self._memories = {}  # generation: map, the frames' file and the desktop's buffers
        self._lost = False  # a frame's answer came that could not be shown
        self._screen = False
        self._input = False
        self._frame = None
        self._asked = False
        self._closed = False
        self._cursor_read = None  # (memory, sequence) the cursor below was read at
        self._cursor = None
        self._image_read = None  # (memory, serial) of the shape below
        self._image = None
        self._reach = {}  # keysym: how the helper answered it can be typed
        with self._lock:
            self._take()

    def _send(self, message):
        try:
            self._socket.send(message)
            return True
        except OSError:
            with self._lock:
                self._closed = True
                self._screen = self._input = False
                self._changed.notify_all()
            return False

    def _take(self):
        """Handles what the helper already sent, under the lock."""
        while not self._closed:
            try:
                data, ancillary, _, _ = self._socket.recvmsg(
                    _LARGEST_MESSAGE, socket.CMSG_SPACE(struct.calcsize("i")), socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                data, ancillary = b"", []
            if not data:
                # The helper went away: nothing more comes on this channel.
                self._screen = self._input = False
                self._closed = True
                break
            files = []
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    files += struct.unpack("%di" % (len(payload) // 4), payload[: len(payload) // 4 * 4])
            try:
                self._handle(data, files)
            finally:
                for f in files:
                    os.close(f)
        self._changed.notify_all()

    def _refresh(self):
        """Brings the state up to date, under the lock. While another thread
        reads, it handles each message as it comes: nothing is waiting."""
        if not self._reading:
            self._take()

    def _wait(self, until):
        """Waits, under the lock, until something changed or `until` came
        (time.monotonic()). Whoever finds no reader becomes it, waiting on
        the socket with the lock let go."""
        left = until - time.monotonic()
        if left <= 0 or self._closed:
            return
        if self._reading:
            self._changed.wait(left)
            return
        self._reading = True
        self._lock.release()
        try:
            ready = select.poll()
            ready.register(self._socket, select.POLLIN)
            ready.poll(left * 1000)
        finally:
            self._lock.acquire()
            self._reading = False
        self._take()

    def _handle(self, data, files):
        kind = data[0]
        if kind == _TELL_MEMORY and files:
            _, generation, size, count = _MEMORY.unpack_from(data)
            alive = struct.unpack_from("<%dI" % count, data, _MEMORY.size)
            # A map let go of here stays alive as long as a frame points into it.
            self._memories = {g: m for g, m in self._memories.items() if g in alive}
            self._memories[generation] = mmap.mmap(files[0], size, mmap.MAP_SHARED, mmap.PROT_READ)
            header = self._memories.get(alive[0])
            if header is not None and struct.unpack_from("<I", header, 0)[0] == _MAGIC:
                self._memory = header
        elif kind == _TELL_GRANT:
            _, screen, control = _GRANT.unpack_from(data)
            self._screen, self._input = bool(screen), bool(control)
        elif kind == _TELL_REACH:
            _, keysym, way = _REACH.unpack_from(data)
            self._reach[keysym] = way
        elif kind == _TELL_FRAME:
            _, generation, _slot = _FRAME.unpack_from(data)
            serial, width, height, stride, _format, offset, received = _SLOT.unpack_from(
                data, _FRAME.size)
            at = _FRAME.size + _SLOT.size
            count = struct.unpack_from("<I", data, at)[0]
            damage = [_RECT.unpack_from(data, at + 4 + n * _RECT.size) for n in range(count)]
            self._asked = False
            memory = self._memories.get(generation)
            if memory is not None:
                end = min(offset + stride * height, len(memory))
                pixels = memoryview(memory)[offset:end]
                # After an answer that could not be shown, what changed since
                # is not known here.
                self._frame = Frame(width, height, stride, serial, pixels, received / 1e9,
                                    None if self._lost else damage)
                self._lost = False
            else:
                self._lost = True

    def _read_cursor(self):
        """The pointer as the header says it now, under the lock."""
        memory = self._memory
        if memory is None or struct.unpack_from("<I", memory, 4)[0] < 2:
            return None  # a helper that passes no pointer on
        for _ in range(1000):
            sequence = _SEQUENCE.unpack_from(memory, _CURSOR_AT)[0]
            if sequence & 1 == 0:
                fields = _CURSOR.unpack_from(memory, _CURSOR_AT)
                if _SEQUENCE.unpack_from(memory, _CURSOR_AT)[0] == sequence:
                    break
            os.sched_yield()  # the helper is writing it: a moment
        else:
            return self._cursor
        if self._cursor_read == (memory, sequence):
            return self._cursor
        _, known, visible, _, x, y, serial, width, height, hot_x, hot_y, offset = fields
        image = None
        if serial and width and height:
            image = self._image
            if self._image_read != (memory, serial):
                end = offset + width * height * 4
                image = CursorImage(width, height, hot_x, hot_y,
                                    memoryview(memory)[offset:end].toreadonly(),
                                    serial) if end <= len(memory) else None
                self._image, self._image_read = image, (memory, serial)
        self._cursor = Cursor(x, y, bool(visible), image) if known else None
        self._cursor_read = (memory, sequence)
        return self._cursor

    def available(self):
        with self._lock:
            self._refresh()
            return self._screen

    def controls(self):
        with self._lock:
            self._refresh()
            return self._input and not self._closed

    def frame(self, timeout):
        deadline = time.monotonic() + timeout
        with self._lock:
            self._refresh()
            if self._closed:
                return None  # no helper, no screen: the last picture is stale
            if self._frame is not None and not self._asked and self._memory is not None:
                latest = struct.unpack_from("<Q", self._memory, _LATEST_SERIAL)[0]
                if latest == self._frame.serial:
                    self._frame = self._frame._again(self._read_cursor())
                    return self._frame
            if not self._asked:
                self._asked = True
                # The earlier frame's slot is the helper's again.
                self._frame = None
                ask = True
            else:
                ask = False  # another thread asked: its answer serves both
        if ask and not self._send(bytes([_ASK_FRAME])):
            return None
        # With a newer frame there the answer is immediate; the wait only
        # matters before the first frame.
        with self._lock:
            while self._asked and not self._closed and time.monotonic() < deadline:
                self._wait(deadline)
            if self._asked:
                return None
            self._frame = _with_cursor(self._frame, self._read_cursor())
            return self._frame

    def _input_message(self, message):
        """True when the helper takes it to a granted control."""
        with self._lock:
            self._refresh()
            if not self._input or self._closed:
                return False
        return self._send(message)

    def pointer(self, x, y):
        return self._input_message(struct.pack("<Bdd", _ASK_POINTER, x, y))

    def button(self, number, pressed):
        return self._input_message(struct.pack("<BiB", _ASK_BUTTON, number, 1 if pressed else 0))

    def scroll(self, dx, dy):
        return self._input_message(struct.pack("<Bdd", _ASK_SCROLL, dx, dy))

    def key(self, keysym, pressed):
        return self._input_message(struct.pack("<BIB", _ASK_KEY, keysym, 1 if pressed else 0))

    def reach(self, keysyms):
        """How each keysym can be typed now, as the helper sees the desktop's
        keyboard; None for one it did not answer."""
        wanted = set(keysyms)
        with self._lock:
            for keysym in wanted:
                self._reach.pop(keysym, None)
        for keysym in wanted:
            if not self._send(struct.pack("<BI", _ASK_REACH, keysym)):
                break
        deadline = time.monotonic() + _REACH_WAIT
        with self._lock:
            while (not self._closed and time.monotonic() < deadline
                   and any(k not in self._reach for k in wanted)):
                self._wait(deadline)
            self._refresh()
            return {k: self._reach.get(k) for k in wanted}

    def type_text(self, keysyms, text):
        ways = self.reach(keysyms)
        for keysym, character in zip(keysyms, text):
            if ways[keysym] is None:
                raise ValueError("cannot type %r: the helper did not say whether the desktop's "
                                 "keyboard has it" % character)
            if ways[keysym] == _REACH_NONE:
                raise ValueError("cannot type %r: the desktop's keyboard layout lacks it and "
                                 "it cannot be entered by its code there" % character)
        for keysym in keysyms:
            if not (self.key(keysym, True) and self.key(keysym, False)):
                return False
        return True


class _XShmSegmentInfo(ctypes.Structure):
    _fields_ = [("shmseg", ctypes.c_ulong), ("shmid", ctypes.c_int),
                ("shmaddr", ctypes.c_void_p), ("readOnly", ctypes.c_int)]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class _XFixesCursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]
class _XRectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort)]


class _XModifierKeymap(ctypes.Structure):
    _fields_ = [("max_keypermod", ctypes.c_int), ("modifiermap", ctypes.POINTER(ctypes.c_ubyte))]


_ZPIXMAP = 2
_ALL_PLANES = 0xFFFFFFFF
_IPC_PRIVATE, _IPC_CREAT, _IPC_RMID = 0, 0o1000, 0
_DAMAGE_REPORT_NON_EMPTY = 3
# As many rectangles as the helper tells on Wayland; more become their bound.
_MAX_DAMAGE = 32


def _library(name, soname):
    return ctypes.CDLL(ctypes.util.find_library(name) or soname)


class _Segment:
    """One shared-memory image of the root window's size."""

    def __init__(self, x11, display, width, height):
        self.x11, self.display = x11, display
        self.info = _XShmSegmentInfo()
        screen = x11.lib.XDefaultScreen(display)
        visual = x11.lib.XDefaultVisual(display, screen)
        depth = x11.lib.XDefaultDepth(display, screen)
        self.image = x11.ext.XShmCreateImage(display, visual, depth, _ZPIXMAP, None,
                                             ctypes.byref(self.info), width, height)
        if not self.image:
            raise OSError("no shared-memory image")
        image = ctypes.cast(self.image, ctypes.POINTER(_XImage)).contents
        self.width, self.height, self.stride = width, height, image.bytes_per_line
        size = self.stride * height
        self.info.shmid = x11.libc.shmget(_IPC_PRIVATE, size, _IPC_CREAT | 0o600)
        if self.info.shmid < 0:
            raise OSError("no shared memory segment")
        address = x11.libc.shmat(self.info.shmid, None, 0)
        if address in (None, ctypes.c_void_p(-1).value):
            x11.libc.shmctl(self.info.shmid, _IPC_RMID, None)
            raise OSError("cannot attach the shared memory segment")
        self.info.shmaddr = address
        self.info.readOnly = 0
        image.data = address
        x11.errors = 0
        attached = x11.ext.XShmAttach(display, ctypes.byref(self.info))
        x11.lib.XSync(display, 0)
        # Gone from the system once both sides detach, even if we crash.
        x11.libc.shmctl(self.info.shmid, _IPC_RMID, None)
        if not attached or x11.errors:
            x11.libc.shmdt(ctypes.c_void_p(address))
            raise OSError("the X server cannot attach the segment")
        memory = (ctypes.c_ubyte * size).from_address(address)
        self.pixels = memoryview(memory).cast("B").toreadonly()

    def close(self):
        self.x11.ext.XShmDetach(self.display, ctypes.byref(self.info))
        self.x11.lib.XSync(self.display, 0)
        self.x11.libc.shmdt(ctypes.c_void_p(self.info.shmaddr))
        image = ctypes.cast(self.image, ctypes.POINTER(_XImage)).contents
        image.data = None  # not ours for XDestroyImage to free
        self.x11.lib.XDestroyImage(self.image)

_SHIFT = 1
_GROUP_BITS = 0x6000  # an event state's XKB group, bits 13 and 14
_ISO_LEVEL3_SHIFT, _MODE_SWITCH = 0xFE03, 0xFF7E
# How long a client may take to read a key press before the key lent to it
# is given back: it looks the key up when it gets to the event, so the
# lent keysym has to be there until then.
_LENT_KEY_SETTLE = 0.5


class _Keymap:
    """The keyboard as the server has it now, for typing keysyms: which key
    with which added modifiers gives a keysym, and keys free to lend."""

    def __init__(self, x11):
        self.x11, lib, display = x11, x11.lib, x11.display
        low, high = ctypes.c_int(), ctypes.c_int()
        lib.XDisplayKeycodes(display, ctypes.byref(low), ctypes.byref(high))
        self.low, count = low.value, high.value - low.value + 1
        per = ctypes.c_int()
        syms = lib.XGetKeyboardMapping(display, self.low, count, ctypes.byref(per))
        self.per = max(per.value, 1)
        self.syms = {}
        if syms:
            for n in range(count):
                self.syms[self.low + n] = syms[n * per.value:(n + 1) * per.value]
            lib.XFree(syms)
        modifiers = [[] for _ in range(8)]
        held = lib.XGetModifierMapping(display)
        if held:
            table = held.contents
            for index in range(8 * table.max_keypermod):
                if table.modifiermap[index]:
                    modifiers[index // table.max_keypermod].append(table.modifiermap[index])
            lib.XFreeModifiermap(held)
        in_modifiers = {code for codes in modifiers for code in codes}
        self.spare = [code for code, row in sorted(self.syms.items())
                      if not any(row) and code not in in_modifiers]
        self.shift = modifiers[0][0] if modifiers[0] else None
        # AltGr: ISO_Level3_Shift on the modifier its key is on (an XKB
        # level), else Mode_switch (the second group).
        self.level3 = None
        for keysym in (_ISO_LEVEL3_SHIFT, _MODE_SWITCH):
            codes = [code for code, row in sorted(self.syms.items()) if keysym in row]
            if codes and self.level3 is None:
                mask = next((1 << index for index, held in enumerate(modifiers)
                             if set(held) & set(codes)), 0x80)
                self.level3 = (codes[0], mask if keysym == _ISO_LEVEL3_SHIFT else 0,
                               1 if keysym == _MODE_SWITCH else 0)
        self.desc = lib.XkbGetMap(display, 7, 0x100)  # client map, core keyboard
        self.tables = {}
        self.borrowed = {}

    def _table(self, held):
        """keysym: (key, modifier keys to add) for the state `held`; the
        fewest added modifiers first."""
        table = self.tables.get(held)
        if table is not None:
            return table
        table = {}
        group = (held & _GROUP_BITS) >> 13
        ways = [(0, 0, [])]
        if self.shift is not None and not held & _SHIFT:
            ways.append((_SHIFT, 0, [self.shift]))
        if self.level3 is not None:
            code, mask, groups = self.level3
            if not held & mask or groups:
                ways.append((mask, groups, [code]))
                if self.shift is not None and not held & _SHIFT:
                    ways.append((mask | _SHIFT, groups, [self.shift, code]))
        mods, keysym = ctypes.c_uint(), ctypes.c_ulong()
        for add, groups, press in ways:
            state = (held | add) & 0xFF | (min(group + groups, 3) << 13)
            for code in sorted(self.syms):
                if self.desc:
                    if not self.x11.lib.XkbTranslateKeyCode(self.desc, code, state,
                                                            ctypes.byref(mods),
                                                            ctypes.byref(keysym)):
                        continue
                    found = keysym.value
                else:
                    row = self.syms[code]
                    found = row[1 if state & _SHIFT and len(row) > 1 else 0]
                if found and found not in table:
                    table[found] = (code, press)
        self.tables[held] = table
        return table

    def find(self, keysym, held):
        return self._table(held).get(keysym)

    def press(self, keysym, held, found=None):
        """Presses the key that gives `keysym` with the modifiers `held`
        plus those it adds for the moment; None when the layout lacks it."""
        found = found or self.find(keysym, held)
        if found is None:
            return None
        code, modifiers = found
        fake = self.x11.tst.XTestFakeKeyEvent
        for modifier in modifiers:
            fake(self.x11.display, modifier, 1, 0)
        fake(self.x11.display, code, 1, 0)
        # The client reads the key's meaning at the press: the modifiers
        # that were not held go right away.
        for modifier in reversed(modifiers):
            fake(self.x11.display, modifier, 0, 0)
        self.x11.lib.XFlush(self.x11.display)
        return code

    def borrow(self, keysym):
        """Presses a key without keysyms lent `keysym` for the moment (as
        X11 tools type what the layout lacks); None when no key is free."""
        code = self.borrowed.get(keysym, (None,))[0]
        if code is None:
            if not self.spare and self.borrowed:
                _Keymap.give_back(self.x11, self.borrowed, settle=True)
                self.spare += [code for code, _ in self.borrowed.values()]
                self.borrowed = {}
            if not self.spare:
                return None
            code = self.spare.pop(0)
            row = (ctypes.c_ulong * self.per)(*([keysym] * min(self.per, 2)))
            self.borrowed[keysym] = (code, self.per)
            self.x11.lib.XChangeKeyboardMapping(self.x11.display, code, self.per, row, 1)
            self.x11.lib.XSync(self.x11.display, 0)
        self.x11.tst.XTestFakeKeyEvent(self.x11.display, code, 1, 0)
        self.x11.lib.XFlush(self.x11.display)
        return code

    def take_borrowed(self):
        borrowed, self.borrowed = self.borrowed, {}
        return borrowed

    @staticmethod
    def give_back(x11, borrowed, settle):
        """Leaves the lent keys as they were: without keysyms."""
        try:
            if settle:
                x11.lib.XSync(x11.display, 0)
                time.sleep(_LENT_KEY_SETTLE)
        finally:
            for code, per in borrowed.values():
                row = (ctypes.c_ulong * per)()
                x11.lib.XChangeKeyboardMapping(x11.display, code, per, row, 1)
            x11.lib.XSync(x11.display, 0)

    def close(self, settle=False):
        try:
            if self.borrowed:
                _Keymap.give_back(self.x11, self.take_borrowed(), settle)
        finally:
            if self.desc:
                self.x11.lib.XkbFreeKeyboard(self.desc, 0, 1)
                self.desc = None


class _X11:
    """The display named by DISPLAY, read through MIT-SHM, driven through XTEST."""

    _handler = None

    def __init__(self):
        lib = self.lib = _library("X11", "libX11.so.6")
        ext = self.ext = _library("Xext", "libXext.so.6")
        tst = self.tst = _library("Xtst", "libXtst.so.6")
        libc = self.libc = ctypes.CDLL(None, use_errno=True)
        p, i, u, ul = ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong
        lib.XOpenDisplay.restype = p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ul
        lib.XDefaultRootWindow.argtypes = [p]
        lib.XDefaultScreen.argtypes = [p]
        lib.XDefaultVisual.restype = p
        lib.XDefaultVisual.argtypes = [p, i]
        lib.XDefaultDepth.argtypes = [p, i]
        lib.XGetGeometry.argtypes = [p, ul, ctypes.POINTER(ul), ctypes.POINTER(i), ctypes.POINTER(i),
                                     ctypes.POINTER(u), ctypes.POINTER(u), ctypes.POINTER(u),
                                     ctypes.POINTER(u)]
        lib.XGetImage.restype = p
        lib.XGetImage.argtypes = [p, ul, i, i, u, u, ul, i]
        lib.XDestroyImage.argtypes = [p]
        lib.XSync.argtypes = [p, i]
        lib.XFlush.argtypes = [p]
        lib.XKeysymToKeycode.restype = ctypes.c_ubyte
        lib.XKeysymToKeycode.argtypes = [p, ul]
        lib.XDisplayKeycodes.argtypes = [p, ctypes.POINTER(i), ctypes.POINTER(i)]
        lib.XGetKeyboardMapping.restype = ctypes.POINTER(ul)
        lib.XGetKeyboardMapping.argtypes = [p, ctypes.c_ubyte, i, ctypes.POINTER(i)]
        lib.XChangeKeyboardMapping.argtypes = [p, i, i, ctypes.POINTER(ul), i]
        lib.XGetModifierMapping.restype = ctypes.POINTER(_XModifierKeymap)
        lib.XGetModifierMapping.argtypes = [p]
        lib.XFreeModifiermap.argtypes = [ctypes.POINTER(_XModifierKeymap)]
        lib.XFree.argtypes = [p]
        lib.XQueryPointer.argtypes = [p, ul, ctypes.POINTER(ul), ctypes.POINTER(ul),
                                      ctypes.POINTER(i), ctypes.POINTER(i), ctypes.POINTER(i),
                                      ctypes.POINTER(i), ctypes.POINTER(u)]
        lib.XkbGetMap.restype = p
        lib.XkbGetMap.argtypes = [p, u, u]
        lib.XkbTranslateKeyCode.argtypes = [p, ctypes.c_ubyte, u, ctypes.POINTER(u),
                                            ctypes.POINTER(ul)]
        lib.XkbFreeKeyboard.argtypes = [p, u, i]
        lib.XSetErrorHandler.restype = p
        ext.XShmQueryExtension.argtypes = [p]
        ext.XShmCreateImage.restype = p
        ext.XShmCreateImage.argtypes = [p, p, u, i, p, ctypes.POINTER(_XShmSegmentInfo), u, u]
        ext.XShmAttach.argtypes = [p, ctypes.POINTER(_XShmSegmentInfo)]
        ext.XShmDetach.argtypes = [p, ctypes.POINTER(_XShmSegmentInfo)]
        ext.XShmGetImage.argtypes = [p, ul, p, i, i, ul]
        tst.XTestFakeMotionEvent.argtypes = [p, i, i, i, ul]
        tst.XTestFakeButtonEvent.argtypes = [p, u, i, ul]
        tst.XTestFakeKeyEvent.argtypes = [p, u, i, ul]
        libc.shmget.argtypes = [i, ctypes.c_size_t, i]
        libc.shmat.restype = p
        libc.shmat.argtypes = [i, p, i]
        libc.shmdt.argtypes = [p]
        libc.shmctl.argtypes = [i, i, p]

        self.errors = 0
        if _X11._handler is None:
            # Xlib's own handler ends the process on any protocol error, such
            # as a server that refuses the shared segment.
            def handler(_display, _event):
                if _X11.current is not None:
                    _X11.current.errors += 1
                return 0
            lib.XSetErrorHandler(_X11._handler)
        _X11.current = self

        self.display = lib.XOpenDisplay(None)
        if not self.display:
            raise OSError("cannot open the display")
        self.root = lib.XDefaultRootWindow(self.display)
        self.shm = bool(ext.XShmQueryExtension(self.display))
        self.damage = self._watch_damage()
        self.segment = None
        self.previous = None  # what the last frame's pixels may still point into
        self.last = None
        self.serial = 0
        self.pressed = {}  # keysym: the key pressed for it, keys lent for it
        # The pointer through XFixes, which the screen's image lacks.
        self.cursor_fixes = None
        self.shape = None  # (cursor_serial, its CursorImage, whether it shows)
        try:
            fixes = _library("Xfixes", "libXfixes.so.3")
            fixes.XFixesQueryExtension.argtypes = [p, ctypes.POINTER(i), ctypes.POINTER(i)]
            fixes.XFixesGetCursorImage.restype = ctypes.POINTER(_XFixesCursorImage)
            fixes.XFixesGetCursorImage.argtypes = [p]
            events, errors = i(), i()
            if fixes.XFixesQueryExtension(self.display, ctypes.byref(events), ctypes.byref(errors)):
                self.cursor_fixes = fixes
        except OSError:
            pass

    current = None

    def _watch_damage(self):
        """The root window's DAMAGE object, None where the server lacks it."""
        try:
            damage = self.damage_lib = _library("Xdamage", "libXdamage.so.1")
            fixes = self.fixes = _library("Xfixes", "libXfixes.so.3")
        except OSError:
            return None
        p, i, ul = ctypes.c_void_p, ctypes.c_int, ctypes.c_ulong
        ip = ctypes.POINTER(i)
        damage.XDamageQueryExtension.argtypes = [p, ip, ip]
        damage.XDamageQueryVersion.argtypes = [p, ip, ip]
        damage.XDamageCreate.restype = ul
        damage.XDamageCreate.argtypes = [p, ul, i]
        damage.XDamageSubtract.argtypes = [p, ul, ul, ul]
        fixes.XFixesQueryVersion.argtypes = [p, ip, ip]
        fixes.XFixesCreateRegion.restype = ul
        fixes.XFixesCreateRegion.argtypes = [p, p, i]
        fixes.XFixesDestroyRegion.argtypes = [p, ul]
        fixes.XFixesFetchRegion.restype = ctypes.POINTER(_XRectangle)
        fixes.XFixesFetchRegion.argtypes = [p, ul, ip]
        self.lib.XPending.argtypes = [p]
        self.lib.XNextEvent.argtypes = [p, p]
        event, error = i(), i()
        major, minor = i(5), i(0)
        if not damage.XDamageQueryExtension(self.display, ctypes.byref(event), ctypes.byref(error)):
            return None
        fixes.XFixesQueryVersion(self.display, ctypes.byref(major), ctypes.byref(minor))
        major, minor = i(1), i(1)
        damage.XDamageQueryVersion(self.display, ctypes.byref(major), ctypes.byref(minor))
        self.event = ctypes.create_string_buffer(192)  # an XEvent
        return damage.XDamageCreate(self.display, self.root, _DAMAGE_REPORT_NON_EMPTY) or None

    def _changed(self, width, height):
        """What changed on the screen since the last call, emptying the
        server's record: rectangles clipped to the screen, or None when not
        known."""
        if self.damage is None:
            return None
        # The one event a change after an empty record brings, unread else.
        while self.lib.XPending(self.display):
            self.lib.XNextEvent(self.display, self.event)
        parts = self.fixes.XFixesCreateRegion(self.display, None, 0)
        self.damage_lib.XDamageSubtract(self.display, self.damage, 0, parts)
        count = ctypes.c_int()
        found = self.fixes.XFixesFetchRegion(self.display, parts, ctypes.byref(count))
        rects = []
        for n in range(count.value if found else 0):
            r = found[n]
            x0, y0 = max(r.x, 0), max(r.y, 0)
            x1, y1 = min(r.x + r.width, width), min(r.y + r.height, height)
            if x1 > x0 and y1 > y0:
                rects.append((x0, y0, x1 - x0, y1 - y0))
        if found:
            self.lib.XFree(found)
        self.fixes.XFixesDestroyRegion(self.display, parts)
        if len(rects) > _MAX_DAMAGE:
            x0, y0 = min(r[0] for r in rects), min(r[1] for r in rects)
            x1 = max(r[0] + r[2] for r in rects)
            y1 = max(r[1] + r[3] for r in rects)
            rects = [(x0, y0, x1 - x0, y1 - y0)]
        return rects

    def _size(self):
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        self.lib.XGetGeometry(self.display, self.root, ctypes.byref(root), ctypes.byref(x),
                              ctypes.byref(y), ctypes.byref(w), ctypes.byref(h),
                              ctypes.byref(border), ctypes.byref(depth))
        return w.value, h.value

    def available(self):
        image = self.lib.XGetImage(self.display, self.root, 0, 0, 1, 1, _ALL_PLANES, _ZPIXMAP)
        if not image:
            return False
        self.lib.XDestroyImage(image)
        return self.shm

    def frame(self, timeout):
        width, height = self._size()
        if not self.shm or width == 0 or height == 0:
            return None
        # Asked before the picture is taken: a change in between is in both
        # this picture and the next damage, never in neither.
        damage = self._changed(width, height)
        if self.last is None:
            damage = None  # the segment holds no whole picture yet
        fresh = self.segment is None or (self.segment.width, self.segment.height) != (width, height)
        if fresh:
            if self.previous is not None:
                self.previous.close()
            self.previous, self.segment = self.segment, _Segment(self, self.display, width, height)
            damage = None
        segment = self.segment
        if damage == [] and self.last is not None:
            self.last = self.last._again(self._cursor())
            return self.last
        # The segment holds the last picture: only the rows that changed are
        # read again, as one band of whole rows (the server writes rows as
        # long as the image is wide).
        top, bottom = 0, height
        if damage:
            top = min(r[1] for r in damage)
            bottom = max(r[1] + r[3] for r in damage)
        image = ctypes.cast(segment.image, ctypes.POINTER(_XImage)).contents
        base = image.data
        image.data, image.height = base + top * segment.stride, bottom - top
        self.errors = 0
        try:
            taken = self.ext.XShmGetImage(self.display, self.root, segment.image, 0, top,
                                          _ALL_PLANES)
        finally:
            image.data, image.height = base, height
        if not taken:
            self.last = None
            return None
        self.serial += 1
        self.last = Frame(segment.width, segment.height, segment.stride, self.serial,
                          segment.pixels, time.monotonic(), damage=damage, cursor=self._cursor())
        return self.last

    def _cursor(self):
        """The pointer now; its shape converted once for each new one."""
        if self.cursor_fixes is None:
            return None
        found = self.cursor_fixes.XFixesGetCursorImage(self.display)
        if not found:
            return None
        try:
            now = found.contents
            if self.shape is None or self.shape[0] != now.cursor_serial:
                # One unsigned long a pixel, 0xAARRGGBB premultiplied: on a
                # little-endian machine its first four bytes are B, G, R, A.
                count, size = now.width * now.height, ctypes.sizeof(ctypes.c_ulong)
                raw = ctypes.string_at(now.pixels, count * size) if count else b""
                bgra = bytearray(count * 4)
                for byte in range(4):
                    bgra[byte::4] = raw[byte::size]
                image = CursorImage(now.width, now.height, now.xhot, now.yhot,
                                    memoryview(bytes(bgra)).toreadonly(),
                                    now.cursor_serial) if count else None
                # A shape of clear pixels is how a pointer is hidden.
                self.shape = (now.cursor_serial, image, any(bgra[3::4]))
            _, image, shows = self.shape
            return Cursor(now.x, now.y, shows, image)
        finally:
            self.lib.XFree(found)

    def pointer(self, x, y):
        self.tst.XTestFakeMotionEvent(self.display, -1, int(round(x)), int(round(y)), 0)
        self.lib.XFlush(self.display)

    def button(self, number, pressed):
        self.tst.XTestFakeButtonEvent(self.display, number, 1 if pressed else 0, 0)
        self.lib.XFlush(self.display)

    def scroll(self, dx, dy):
        # The wheel is buttons on X11: 4 up, 5 down, 6 left, 7 right.
        for amount, less, more in ((dy, 4, 5), (dx, 6, 7)):
            for _ in range(int(round(abs(amount)))):
                self.button(less if amount < 0 else more, True)
                self.button(less if amount < 0 else more, False)

    def _held(self):
        """The modifiers and the group in effect now, as an event's state."""
        ul, i = ctypes.c_ulong, ctypes.c_int
        root, child, mask = ul(), ul(), ctypes.c_uint()
        x, y, wx, wy = i(), i(), i(), i()
        self.lib.XQueryPointer(self.display, self.root, ctypes.byref(root), ctypes.byref(child),
                               ctypes.byref(x), ctypes.byref(y), ctypes.byref(wx),
                               ctypes.byref(wy), ctypes.byref(mask))
        return mask.value & (0xFF | _GROUP_BITS)

    def key(self, keysym, pressed):
        if not pressed:
            self._release(keysym)
            return
        keymap = _Keymap(self)
        try:
            code = keymap.press(keysym, self._held())
            if code is None:
                code = keymap.borrow(keysym)
            if code is not None:
                self.pressed[keysym] = (code, keymap.take_borrowed())
            return code is not None
        finally:
            keymap.close()

    def _release(self, keysym):
        code, borrowed = self.pressed.pop(keysym, (None, {}))
        if code is None:
            code = self.lib.XKeysymToKeycode(self.display, keysym)
        if code:
            self.tst.XTestFakeKeyEvent(self.display, code, 0, 0)
            self.lib.XFlush(self.display)
        if borrowed:
            _Keymap.give_back(self, borrowed, settle=True)

    def type_text(self, keysyms, text):
        keymap = _Keymap(self)
        try:
            held = self._held()
            plan = []
            for keysym, character in zip(keysyms, text):
                found = keymap.find(keysym, held)
                if found is None and not keymap.spare:
                    raise ValueError("cannot type %r: the keyboard layout lacks it and no "
                                     "key is free to lend it" % character)
                plan.append((keysym, found))
            for keysym, found in plan:
                code = keymap.press(keysym, held, found) if found is not None else None
                if code is None:
                    code = keymap.borrow(keysym)
                self.tst.XTestFakeKeyEvent(self.display, code, 0, 0)
                self.lib.XFlush(self.display)
        finally:
            keymap.close(settle=True)


_backend = None


def _take_channel():
    """The helper's channel named by OV_DESKTOP_CHANNEL, or None. The name
    leaves the environment here: subprocesses inherit the environment but
    not the descriptor, and a number there would name whatever they hold.
    Only a Unix socket of the channel's kind is taken, and it is kept from
    programs this process runs."""
    name = os.environ.pop("OV_DESKTOP_CHANNEL", "")
    if not name.isdigit():
        return None
    try:
        probe = socket.socket(fileno=int(name))
    except OSError:
        return None  # closed, or not a socket
    try:
        if probe.family != socket.AF_UNIX or probe.type != socket.SOCK_SEQPACKET:
            return None
        probe.set_inheritable(False)
        return int(name)
    except OSError:
        return None
    finally:
        probe.detach()  # the descriptor stays open, whoever's it is


_channel_fd = _take_channel()


def _wayland():
    """A Wayland session's DISPLAY is the compositor's own X server, which
    shows only its X clients: there the screen comes through the helper's
    channel or not at all."""
    kind = os.environ.get("XDG_SESSION_TYPE", "")
    if kind:
        return kind == "wayland"
    return bool(os.environ.get("WAYLAND_DISPLAY"))


_starting = threading.Lock()


def _current():
    """The channel when the helper gave one, else the X display; None while
    neither can be had (tried again at the next call)."""
    global _backend, _channel_fd
    if _backend is not None:
        return _backend
    with _starting:
        if _backend is None:
            try:
                if _channel_fd is not None:
                    # Tried once: a socket object that failed closed the
                    # descriptor, and its number may be another file's by now.
                    fd, _channel_fd = _channel_fd, None
                    _backend = _Channel(fd)
                elif os.environ.get("DISPLAY") and not _wayland():
                    _backend = _X11()
            except OSError:
                _backend = None
    return _backend


# Xlib is not made for several threads: calls on the X display take turns.
# The helper's channel handles its threads itself.
_x11_turn = threading.RLock()


def _call(method, *arguments):
    """`method` of the backend, or None without one."""
    backend = _current()
    if backend is None:
        return None
    if isinstance(backend, _Channel):
        return getattr(backend, method)(*arguments)
    with _x11_turn:
        return getattr(backend, method)(*arguments)


def _sent(method, *arguments):
    """Whether an input call was accepted; on X11 XTEST takes what it is
    given unless the backend says otherwise."""
    try:
        result = _call(method, *arguments)
    except OSError:
        return False
    if result is None:
        return _backend is not None
    return bool(result)


def available():
    """Whether the screen can be read: the helper holds a granted session,
    or the X display opens and can be read."""
    try:
        return bool(_call("available"))
    except OSError:
        return False


def controls():
    """Whether input reaches the desktop now. Through the helper that needs
    the desktop's grant of control, which may come later than the screen's
    (or not at all); on X11 it is the open display."""
    backend = _current()
    if backend is None:
        return False
    if isinstance(backend, _Channel):
        return backend.controls()
    return True


def frame(timeout=1.0):
    """The newest frame, or None when none arrived within `timeout` seconds.

    A still screen brings no new frames; the last one is returned again (same
    serial). Its pixels stay valid until the next call.
    """
    return _call("frame", timeout)


def pointer(x, y):
    """Moves the pointer to (x, y), in frame pixels. True when accepted."""
    return _sent("pointer", float(x), float(y))


def button(number, pressed):
    """Presses or releases a button: 1 left, 2 middle, 3 right. True when
    accepted."""
    return _sent("button", int(number), bool(pressed))


def scroll(dx, dy):
    """Scrolls by (dx, dy) steps: positive is right and down. True when
    accepted."""
    return _sent("scroll", float(dx), float(dy))


def key(keysym, pressed):
    """Presses or releases the key of an X keysym (0xff0d Return, ord("a")
    ...). True when accepted.

    The keysym's character is what arrives: on X11 the press adds Shift or
    AltGr for the moment where the layout needs them, and a keysym the
    layout lacks is lent a key without keysyms until its release. On
    Wayland the helper presses the desktop's key for it, with Shift and
    AltGr as needed; a character the layout lacks is entered by its code
    (Ctrl+Shift+U, its hex digits, space) at the press, which only
    applications that read keys through GTK understand.
    """
    return _sent("key", int(keysym), bool(pressed))


def _keysym(character):
    """The X keysym that types `character`."""
    point = ord(character)
    if character == "\n":
        return 0xFF0D  # Return
    if character == "\t":
        return 0xFF09  # Tab
    if 0x20 <= point <= 0x7E or 0xA0 <= point <= 0xFF:
        return point  # Latin-1 keysyms are the code points
    if point < 0x20 or 0x7F <= point < 0xA0 or 0xD800 <= point < 0xE000 or point > 0x10FFFF:
        raise ValueError("cannot type %r: it is a control character, not text" % character)
    return 0x01000000 + point


def type_text(text):
    """Types `text` exactly, character by character; a newline is Return,
    a tab is Tab.

    On X11 each character comes from the key of the current layout that
    gives it, with Shift and AltGr added for the moment where needed
    (modifiers the user holds stay as they are); a character the layout
    lacks is typed through a key without keysyms lent it for the moment
    and given back afterwards. On Wayland the helper types each character
    by the desktop's keys where its layout has it (Shift and AltGr added),
    and enters one the layout lacks by its code (Ctrl+Shift+U, hex digits,
    space): that reaches applications that read keys through GTK
    (GTK text fields, GNOME's), not others.

    True when every character was accepted; on Wayland typing stops at the
    first that was not (no control granted). Raises ValueError naming the
    first character that cannot be typed before typing anything: control
    characters; on X11 one the layout lacks when no key is free to lend
    it; on Wayland one the layout lacks where even its code cannot be
    entered (the hex digits must be unshifted keys: "Ç" on French AZERTY).
    """
    text = str(text)
    keysyms = [_keysym(character) for character in text]
    backend = _current()
    if isinstance(backend, _X11):
        with _x11_turn:
            backend.type_text(keysyms, text)
        return True
    if isinstance(backend, _Channel):
        try:
            return backend.type_text(keysyms, text)
        except OSError:
            return False
    return False
