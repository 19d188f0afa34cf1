#!/usr/bin/python3
# Reads what the Velto window shows through the accessibility bus, as a screen reader would:
# nothing in the product is there for the tests.
#   page.py wait TEXT [SECONDS]   exit 0 once a node of the window holds TEXT
#   page.py dump                  print the window's nodes
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)


def nodes(node, depth=0):
    try:
        role, name = node.get_role_name(), node.get_name() or ""
    except Exception:
        return
    text = ""
    try:
        iface = node.get_text_iface()
        if iface is not None:
            text = iface.get_text(0, iface.get_character_count()) or ""
    except Exception:
        pass
    yield depth, role, name, text
    if depth > 60:
        return
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            yield from nodes(child, depth + 1)


def window_nodes():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is not None and frame.get_name() == "Velto":
                yield from nodes(frame)


def main():
    if sys.argv[1] == "dump":
        for depth, role, name, text in window_nodes():
            print("  " * depth + f"{role} name={name!r} text={text!r}")
        return 0
    wanted = sys.argv[2]
    deadline = time.monotonic() + (float(sys.argv[3]) if len(sys.argv) > 3 else 20)
    while time.monotonic() < deadline:
        if any(wanted in name or wanted in text for _, _, name, text in window_nodes()):
            return 0
        time.sleep(0.3)
    print(f"page.py: {wanted!r} not shown; the window holds:", file=sys.stderr)
    for depth, role, name, text in window_nodes():
        print("  " * depth + f"{role} name={name!r} text={text!r}", file=sys.stderr)
    return 1


sys.exit(main())
