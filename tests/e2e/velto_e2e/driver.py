"""Drives the real Velto window only through what a person or a screen reader has: the
accessibility bus (controls by role and accessible name, their texts and states, their actions),
the keyboard and pointer through the X server, and screenshots of the screen. The one reader of
the bus in the tree: the smoke tests (tests/smoke/page.py) and scripts/screenshots use its Node
and frames() too."""
import os
import subprocess
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)


class Failure(AssertionError):
    pass


def _safe(call, default=None):
    try:
        return call()
    except Exception:
        return default


class Node:
    def __init__(self, acc):
        self.acc = acc

    @property
    def role(self):
        return _safe(self.acc.get_role_name, "")

    @property
    def name(self):
        return _safe(self.acc.get_name, "") or ""

    @property
    def text(self):
        iface = _safe(self.acc.get_text_iface)
        if iface is None:
            return ""
        return _safe(lambda: iface.get_text(0, iface.get_character_count()), "") or ""

    def children(self):
        count = _safe(self.acc.get_child_count, 0)
        for i in range(count):
            child = _safe(lambda: self.acc.get_child_at_index(i))
            if child is not None:
                yield Node(child)

    def walk(self, depth=0):
        yield depth, self
        if depth > 80:
            return
        for child in self.children():
            yield from child.walk(depth + 1)

    def states(self):
        states = _safe(self.acc.get_state_set)
        return states

    def has(self, state):
        states = self.states()
        return bool(states and states.contains(state))

    @property
    def enabled(self):
        return self.has(Atspi.StateType.ENABLED) and self.has(Atspi.StateType.SENSITIVE)

    @property
    def checked(self):
        return self.has(Atspi.StateType.CHECKED)

    @property
    def showing(self):
        return self.has(Atspi.StateType.SHOWING)

    def press(self):
        iface = _safe(self.acc.get_action_iface)
        if iface is None:
            raise Failure(f"{self} has no action")
        if not iface.do_action(0):
            raise Failure(f"pressing {self} did nothing")

    def focus(self):
        comp = _safe(self.acc.get_component_iface)
        if comp is None or not comp.grab_focus():
            raise Failure(f"cannot focus {self}")

    def extents(self):
        comp = self.acc.get_component_iface()
        r = comp.get_extents(Atspi.CoordType.SCREEN)
        return r.x, r.y, r.width, r.height

    def __repr__(self):
        return f"<{self.role} {self.name!r}>"


def frames(title="Velto", pid=None):
    """Top-level windows named `title` (None: every top-level window of every application), of the
    process `pid` only when it is given."""
    desktop = Atspi.get_desktop(0)
    for i in range(_safe(desktop.get_child_count, 0)):
        app = _safe(lambda: desktop.get_child_at_index(i))
        if app is None or (pid is not None and _safe(app.get_process_id) != pid):
            continue
        for j in range(_safe(app.get_child_count, 0)):
            frame = _safe(lambda: app.get_child_at_index(j))
            if frame is not None and (title is None or _safe(frame.get_name) == title):
                yield Node(frame)


def tree_text():
    lines = []
    for frame in frames(None):
        for depth, node in frame.walk():
            extra = "" if node.enabled else " [disabled]"
            text = node.text
            lines.append("  " * depth + f"{node.role} name={node.name!r}" + (f" text={text!r}" if text else "") + extra)
    return "\n".join(lines)


class Window:
    """The Velto window of one running program."""

    def __init__(self, shots_dir, label):
        self.shots_dir = shots_dir
        self.label = label
        self.wid = None

    # --- finding ---
    def nodes(self):
        for frame in frames():
            for _, node in frame.walk():
                yield node

    def find_all(self, role=None, name=None, contains=None):
        out = []
        for node in self.nodes():
            if role is not None and node.role not in ((role,) if isinstance(role, str) else role):
                continue
            if name is not None and node.name != name:
                continue
            if contains is not None and contains not in node.name and contains not in node.text:
                continue
            out.append(node)
        return out

    def wait(self, role=None, name=None, contains=None, timeout=20, enabled=None, gone=False):
        deadline = time.monotonic() + timeout
        while True:
            found = [n for n in self.find_all(role, name, contains) if enabled is None or n.enabled == enabled]
            if gone and not found:
                return None
            if found and not gone:
                return found[0]
            if time.monotonic() > deadline:
                what = f"role={role!r} name={name!r} contains={contains!r}" + (" enabled" if enabled else "")
                raise Failure(("still shown: " if gone else "not shown: ") + what)
            time.sleep(0.2)

    def shows(self, text, timeout=20):
        return self.wait(contains=text, timeout=timeout)

    FIELDS = ("entry", "password text", "text", "paragraph", "section")

    def field(self, name, timeout=20):
        """A text field by its accessible name (an input or a text area)."""
        return self.wait(role=("entry", "password text"), name=name, timeout=timeout)

    def button(self, name, timeout=20):
        return self.wait(role="push button", name=name, timeout=timeout)

    def press(self, name, timeout=20):
        node = self.wait(role="push button", name=name, timeout=timeout, enabled=True)
        node.press()
        return node

    # --- keyboard ---
    def window_id(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Velto$"],
                                 capture_output=True, text=True).stdout.split()
            if out:
                self.wid = out[0]
                return self.wid
            time.sleep(0.25)
        raise Failure("no window titled Velto")

    def key(self, *keys, window=None):
        # No window manager runs: give the window the keyboard explicitly.
        target = window or self.wid or self.window_id()
        subprocess.run(["xdotool", "windowfocus", "--sync", target], check=False)
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)

    def type(self, text):
        # xdotool types through the X server as a keyboard would. Characters outside the keymap
        # are typed by remapping a spare key for each, which drops characters when they come
        # faster than the window reads the new map: those go slowly.
        import re
        for run in re.findall(r"\n|[\x00-\x09\x0b-\x7f]+|[^\x00-\x7f]+", text):
            if run == "\n":
                self.key("Return")  # xdotool types a line feed as a key text areas ignore
                continue
            delay = "8" if run.isascii() else "60"
            subprocess.run(["xdotool", "type", "--delay", delay, "--", run], check=True)

    def fill(self, node, text, clear=True):
        node.focus()
        time.sleep(0.1)
        if clear:
            self.key("ctrl+a")
            self.key("BackSpace")
        else:
            self.key("ctrl+End")
        self.type(text)
        # The keys travel through the X server and the web process's input queue: go on once the
        # page shows them, as a person would.
        deadline = time.monotonic() + 10
        shown = lambda: node.text  # noqa: E731
        want = text
        if node.role == "password text":
            # Masked: only the count of characters shows.
            shown, want = (lambda: "•" * len(node.text)), "•" * (len(text) if clear else 0)
        while not shown().endswith(want):
            if time.monotonic() > deadline:
                raise Failure(f"{node} shows {node.text[-40:]!r} after typing {text!r}")
            time.sleep(0.05)

    def click(self, node):
        x, y, w, h = node.extents()
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], check=True)
        # Out of the way again, so no tooltip stands over what comes next.
        subprocess.run(["xdotool", "mousemove", "2", "2"], check=True)

    def close_button(self):
        """What the window's close button does: the window manager's WM_DELETE_WINDOW message
        (no window manager runs, so it is sent here)."""
        import ctypes
        x = ctypes.cdll.LoadLibrary("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.POINTER(ClientMessage)]
        display = x.XOpenDisplay(None)
        if not display:
            raise Failure("cannot open the X display")
        try:
            wid = int(self.wid or self.window_id())
            event = ClientMessage(type=33, send_event=1, display=display, window=wid,
                                  message_type=x.XInternAtom(display, b"WM_PROTOCOLS", 0), format=32)
            event.l[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            x.XSendEvent(display, wid, 0, 0, ctypes.byref(event))
            x.XFlush(display)
        finally:
            x.XCloseDisplay(display)

    def resize(self, width, height):
        wid = self.wid or self.window_id()
        subprocess.run(["xdotool", "windowsize", "--sync", wid, str(width), str(height)], check=False)

    # --- native dialogs ---
    def x_window(self, title, timeout=20):
        """The visible X window titled `title`; with None, any visible window not titled Velto."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pattern = "." if title is None else f"^{title}$"
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern],
                                 capture_output=True, text=True).stdout.split()
            if title is None:
                main = self.wid or ""
                out = [w for w in out if w != main and self._title(w) not in ("", "Velto")]
            if out:
                return out[-1]
            time.sleep(0.2)
        raise Failure(f"no window titled {title!r}")

    @staticmethod
    def _title(wid):
        return subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True).stdout.strip()

    def choose_file(self, title, path, shot=None):
        """Answers the GTK file chooser titled `title` through its own location entry; with
        `shot`, a screenshot of the chooser is taken with the path typed."""
        wid = self.x_window(title)
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=False)
        time.sleep(0.4)
        self.key("ctrl+l", window=wid)
        time.sleep(0.2)
        self.key("ctrl+a", window=wid)
        self.type(path)
        time.sleep(0.3)
        if shot:
            self.screenshot(shot, wid)
        self.key("Return", window=wid)

    def answer_native(self, message, button):
        """Presses `button` in the native message dialog that says `message`."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for top in frames(None):
                nodes = [n for _, n in top.walk()]
                if any(message in n.name or message in n.text for n in nodes):
                    for n in nodes:
                        if n.role == "push button" and n.name == button:
                            n.press()
                            return
            time.sleep(0.2)
        raise Failure(f"no dialog saying {message!r} with a button {button!r}")

    # --- pictures ---
    def screenshot(self, name, wid=None):
        """The window (or the X window `wid`, a native dialog), once it has painted."""
        os.makedirs(self.shots_dir, exist_ok=True)
        scheme = os.environ.get("VELTO_E2E_SCHEME", "light")
        path = os.path.join(self.shots_dir, f"{name}-{scheme}.png")
        wid = wid or self.wid or self.window_id()
        # What the bus shows can be ahead of what is painted (dialogs fade in): shoot until two
        # frames a quarter second apart agree.
        previous = None
        time.sleep(float(os.environ.get("VELTO_E2E_SETTLE", "1.2")))
        deadline = time.monotonic() + 4
        while True:
            subprocess.run(["import", "-window", wid, "-define", "png:exclude-chunks=date,time", path],
                           check=True, capture_output=True)
            with open(path, "rb") as f:
                frame = f.read()
            if frame == previous or time.monotonic() > deadline:
                return path
            previous = frame
            time.sleep(0.25)
