"""Runs one end-to-end scenario against the real program:
    python3 -m velto_e2e.run BINARY SCENARIO SHOTS_DIR
Prints "e2e SCENARIO: passed" or the failure with the window's accessibility tree; the last
screenshot stays in SHOTS_DIR."""
import sys
import time
import traceback

from . import scenarios
from .driver import tree_text
from .world import World


def main():
    binary, name, shots = sys.argv[1], sys.argv[2], sys.argv[3]
    scenario = scenarios.ALL.get(name) or scenarios.DRAFT[name]
    world = World(binary, shots, name)
    started = time.monotonic()
    try:
        scenario(world)
    except Exception as error:  # noqa: BLE001 - every failure is reported the same way
        print(f"e2e {name}: FAILED after {time.monotonic() - started:.1f} s: {error}", file=sys.stderr)
        traceback.print_exc()
        try:
            tree = tree_text()
            print("--- accessibility tree of the window ---\n" + (tree or "(no window)"), file=sys.stderr)
        except Exception:  # noqa: BLE001
            pass
        try:
            if world.proc and world.proc.poll() is None:
                print("screenshot kept: " + world.win.screenshot(f"FAILED-{name}"), file=sys.stderr)
        except Exception:  # noqa: BLE001
            pass
        err = world.stderr_text()
        if err:
            print("--- program's stderr ---\n" + err[-4000:], file=sys.stderr)
        world.close()
        return 1
    world.close()
    print(f"e2e {name}: passed ({time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
