# The article list with 10,000 articles: its top as it opens, and its end reached by the keyboard
# (the last entry focused), in the aside or, below 800 px, in the drawer.
import datetime
import sqlite3

ARTICLES = 10_000
HOUR = 3_600_000
NOW = 1766300000000
TOPICS = ["河边散步时想到的", "周末读书会的发言提纲", "给新同事的一封信：关于我们怎么写周报", "地铁上的三段语音",
          "", "采访笔记整理", "下周选题会的几个想法", "一次失败的骑行"]


def title(i):
    topic = TOPICS[i % len(TOPICS)]
    return f"{topic} · 第 {i} 条" if topic else ""


def seed(s):
    s.settings()
    s.sql("SELECT 1")
    db = sqlite3.connect(s.db)
    # Newest first: article 1 is the newest.
    db.executemany("INSERT INTO articles(id,title,source,updated_at) VALUES(?,?,?,?)",
                   [(f"{0x5b000000 + i:08x}-0000-4000-8000-{i:012x}", title(i), "随手记下的几句话。", NOW - i * 3 * HOUR)
                    for i in range(1, ARTICLES + 1)])
    db.executemany("INSERT INTO pending_recordings(article,folder) VALUES(?,?)",
                   [(f"{0x5b000000 + i:08x}-0000-4000-8000-{i:012x}", f"7a1e0c52-5b7d-4c1e-9f3a-{i:012x}") for i in (3, ARTICLES - 1)])
    db.commit()
    db.close()


def entry_name(s, i):
    shown = title(i).strip() or "未命名文章"
    day = datetime.datetime.fromtimestamp((NOW - i * 3 * HOUR) / 1000)
    mark = " 有录音待恢复" if i in (3, ARTICLES - 1) else ""
    return f"{shown}{mark} {day.year}/{day.month}/{day.day}"


def open_list(s):
    seed(s)
    s.start()
    if s.width >= 800:
        s.find(entry_name(s, 2), "push button", timeout=60)
        return
    s.find(title(1), "heading", timeout=60)
    for _ in range(5):
        s.press("文章列表")
        try:
            s.find("文章列表", role="dialog", timeout=3)
            break
        except Exception:
            continue
    s.find(entry_name(s, 2), "push button", timeout=60)
    s.settle(1.0)


def state_list_10k(s):
    open_list(s)


def state_list_10k_end(s):
    open_list(s)
    s.focus(entry_name(s, ARTICLES), role="push button")
    # Shift+Tab and back: the focus ring as the keyboard draws it.
    s.key("shift+Tab", "Tab")
    s.settle(1.0)
