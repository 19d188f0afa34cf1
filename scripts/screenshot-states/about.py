# The About window (GTK's own dialog over the main window): the mark, the name and the version.
# Shoot it at one size, e.g. scripts/screenshots about --sizes 1180x800.
import subprocess
import time

# GTK's stock label of the item, in the locales the window is shot in.
ABOUT = ("About", "关于")


def state_about(s):
    s.start()
    item = next((node for node, role, name in s.nodes() if role == "menu item" and name in ABOUT), None)
    if item is None:
        raise RuntimeError(f"no About item; the window holds:\n{s.dump()}")
    item.get_action_iface().do_action(0)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(s.proc.pid), "--name", "^Velto$"],
                             capture_output=True, text=True).stdout.split()
        others = [w for w in out if w != s.wid]
        if others:
            s.shot_wid = others[0]
            return
        time.sleep(0.2)
    raise RuntimeError("the About window did not open")
