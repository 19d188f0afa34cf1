#!/usr/bin/python3
# The article list as a screen reader finds it: with ARTICLES articles, the list landmark holds
# every entry, newest first, as a push button named by its title and date, out of view as well
# as in view; the last one takes the focus and Shift+Tab moves it to the one before.
# $1 is the product binary, $2 the number of articles (default 1,000); runs under
# scripts/headless. Prints the figures on one line.
import importlib.machinery
import importlib.util
import os
import re
import shutil
import sqlite3
import sys
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
loader = importlib.machinery.SourceFileLoader("screenshots", os.path.join(ROOT, "scripts", "screenshots"))
spec = importlib.util.spec_from_loader("screenshots", loader)
shots = importlib.util.module_from_spec(spec)
loader.exec_module(shots)
Atspi = shots.Atspi

ARTICLES = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
DATE = re.compile(r"\d{4}/\d{1,2}/\d{1,2}")


def title(i):
    return f"第 {i:05d} 篇 · 语音笔记整理"


def entries(s):
    """The push buttons of the list landmark, in the order of the tree."""
    for node, role, name in s.nodes():
        if role == "landmark" and name == "我的文章":
            return [n for n, r, _ in shots.walk(node) if r == "push button"]
    return []


def focused(node):
    return node.get_state_set().contains(Atspi.StateType.FOCUSED)


def main():
    work = tempfile.mkdtemp(dir=os.environ.get("XDG_RUNTIME_DIR"))
    s = shots.Session(sys.argv[1], 1180, 800, "light", work)
    problems = []
    try:
        s.settings()
        db = sqlite3.connect(s.db)
        db.executemany(
            "INSERT INTO articles(id,title,updated_at) VALUES(?,?,?)",
            [(f"{0x5b0f0000 + i:08x}-0000-4000-8000-{i:012x}", title(i), 1766300000000 + i) for i in range(1, ARTICLES + 1)],
        )
        db.commit()
        db.close()
        s.start()
        s.find(f"{title(ARTICLES)} 2025/12/21", "push button", timeout=30)
        started = time.monotonic()
        found = entries(s)
        walked = time.monotonic() - started
        names = [n.get_name() or "" for n in found]
        wanted = [title(i) for i in range(ARTICLES, 0, -1)]
        named = sum(1 for name, t in zip(names, wanted) if name.startswith(t + " ") and DATE.fullmatch(name[len(t) + 1:]))
        pressable = sum(1 for n in found if (a := n.get_action_iface()) is not None and a.get_action_name(0) == "press")
        print(f"list_names: {len(found)} entries on the bus for {ARTICLES} articles, {named} named by title and date in order,"
              f" {pressable} pressable; first {names[0] if names else None!r}, last {names[-1] if names else None!r};"
              f" walked in {walked:.1f} s")
        if len(found) != ARTICLES or named != ARTICLES or pressable != ARTICLES:
            first_bad = next((i for i, (name, t) in enumerate(zip(names, wanted)) if not name.startswith(t + " ")), None)
            problems.append(f"not every entry is a named button (first mismatch at {first_bad}: {names[first_bad] if first_bad is not None else ''!r})")
        if found:
            found[-1].get_component_iface().grab_focus()
            deadline = time.monotonic() + 5
            while not focused(found[-1]) and time.monotonic() < deadline:
                time.sleep(0.1)
            if not focused(found[-1]):
                problems.append("the last entry does not take the focus")
            s.key("shift+Tab")
            deadline = time.monotonic() + 5
            while not focused(found[-2]) and time.monotonic() < deadline:
                time.sleep(0.1)
            if not focused(found[-2]):
                problems.append("Shift+Tab from the last entry does not reach the one before")
    except shots.Failed as e:
        problems.append(str(e))
    finally:
        s.quit()
        s.stderr.close()
        shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print(f"list_names: {problem}", file=sys.stderr)
    return 1 if problems else 0


sys.exit(main())
