#!/usr/bin/python3
# Checks of the first-run screen in the real window, driven like scripts/screenshots (whose
# Session it uses). $1 is the product binary; runs under scripts/headless.
import importlib.machinery
import importlib.util
import os
import shutil
import sys
import tempfile

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
loader = importlib.machinery.SourceFileLoader("screenshots", os.path.join(ROOT, "scripts", "screenshots"))
spec = importlib.util.spec_from_loader("screenshots", loader)
shots = importlib.util.module_from_spec(spec)
loader.exec_module(shots)

PAPER = {"light": (0xFF, 0xFE, 0xFA), "dark": (0x20, 0x1F, 0x1D)}
PRIMARY = {"light": (0xB6, 0x43, 0x27), "dark": (0xFA, 0x9B, 0x78)}
failures = []


def near(a, b, tolerance=3):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def check(what, ok):
    if not ok:
        failures.append(what)


def first_run(scheme, width, height):
    work = tempfile.mkdtemp(dir=os.environ.get("XDG_RUNTIME_DIR"))
    s = shots.Session(sys.argv[1], width, height, scheme, work)
    try:
        s.start()
        s.wait_text("连接写作模型")
        s.settle(1.0)
        frame = s.pixels()
        heading = s.find("连接写作模型", "heading")
        button = s.find("开始写作", "push button")
        _, by, _, bh = s.rect(button)
        where = f"{scheme} {width}x{height}"
        check(f"{where}: page background {s.pixel(frame, heading, 0, -8)}", near(s.pixel(frame, heading, 0, -8), PAPER[scheme]))
        check(f"{where}: primary button {s.pixel(frame, button, 8, bh // 2)}", near(s.pixel(frame, button, 8, bh // 2), PRIMARY[scheme]))
        slogan = any("说出所想" in (name + shots.text_of(node)) for node, _, name in s.nodes())
        _, view_y, _, _ = s.rect(s.document())
        _, heading_y, _, _ = s.rect(heading)
        if width > 800 and width > height:
            check(f"{where}: no slogan beside the form", slogan)
        else:
            check(f"{where}: the slogan shows in the band", not slogan)
            # The band (at least 112 px) above the form column.
            check(f"{where}: heading {heading_y - view_y} px from the top", heading_y - view_y >= 112 + 24)
            top = tuple(int(v) for v in frame[s.bar() + 4, 4])
            check(f"{where}: the band is paper {top}", not near(top, PAPER[scheme], 8))
    finally:
        s.quit()
        s.stderr.close()
        shutil.rmtree(work, ignore_errors=True)


for scheme, width, height in [("light", 1180, 800), ("dark", 1180, 800), ("light", 700, 900)]:
    try:
        first_run(scheme, width, height)
    except shots.Failed as e:
        failures.append(f"{scheme} {width}x{height}: {e}")
for failure in failures:
    print(f"welcome: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)
