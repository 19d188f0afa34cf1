#!/usr/bin/python3
# Reads what the Velto window shows through the accessibility bus, as a screen reader would:
# nothing in the product is there for the tests.
#   page.py wait TEXT [SECONDS]   exit 0 once a node of the window holds TEXT
#   page.py dump                  print the window's nodes
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from velto_e2e.driver import frames  # noqa: E402


def window_nodes():
    for frame in frames():
        for depth, node in frame.walk():
            yield depth, node.role, node.name, node.text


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
