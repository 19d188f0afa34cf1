# States of the workspace: the article list, the sheet with its tabs, the drawer and the delete
# dialog, over a small seeded library of articles.

ARTICLE = "5b0f6f2e-8c1a-4d5e-9f00-1a2b3c4d5e6f"
SOURCE = (
    "今天早上在河边散步的时候想到，录音笔记最麻烦的地方不是录，而是录完以后没人整理。"
    "我希望有个东西能把我随口说的话变成一篇能直接发出去的文章，但语气还得像我自己。\n\n"
    "另外想记一下：周三要把样稿发给编辑，最好先自己读两遍。"
)
MARKDOWN = (
    "# 把随口说的话变成文章\n\n"
    "录音笔记最麻烦的地方，从来不是录，而是录完以后没有人整理。\n\n"
    "我想要的是这样一个工具：它把我在河边散步时随口说的话，整理成一篇可以直接发出去的文章，"
    "同时保留我自己说话的语气。\n\n"
    "## 接下来\n\n"
    "- 周三前把样稿发给编辑\n"
    "- 发之前自己先读两遍"
)
DAY = 86_400_000
NOW = 1766300000000


def seed(s):
    s.settings()
    others = [
        ("0c3b3f8e-1d2a-4b6c-8e9f-0a1b2c3d4e5f", "周末读书会的发言提纲", NOW - 2 * DAY),
        ("1d4c4a9f-2e3b-4c7d-9f0a-1b2c3d4e5f60", "", NOW - 5 * DAY),
        ("2e5d5ba0-3f4c-4d8e-8a1b-2c3d4e5f6071", "给新同事的一封信：关于我们怎么写周报", NOW - 9 * DAY),
    ]
    for id, title, at in others:
        s.sql("INSERT INTO articles(id,title,source,updated_at) VALUES(?,?,?,?)", id, title, "随手记下的几句话。", at)
    s.sql("INSERT INTO pending_recordings(article,folder) VALUES(?,?)", others[0][0], "7a1e0c52-5b7d-4c1e-9f3a-2b4c6d8e0f12")
    s.sql(
        "INSERT INTO articles(id,title,source,markdown,questions,revision,updated_at,draft_id) VALUES(?,?,?,?,?,?,?,?)",
        ARTICLE, "语音笔记的第一篇", SOURCE, MARKDOWN, '["周三是指下周三吗？"]', 3, NOW,
        "a0000000-0000-4000-8000-000000000002",
    )
    versions = [
        ("a0000000-0000-4000-8000-000000000001", "generated", MARKDOWN.replace("## 接下来", "## 下一步"), "", NOW - DAY),
        ("a0000000-0000-4000-8000-000000000002", "generated", MARKDOWN, "语气再口语一点，别用太多书面词。", NOW - 3600_000),
    ]
    for id, kind, markdown, feedback, at in versions:
        s.sql(
            "INSERT INTO versions(id,article,kind,markdown,questions,feedback,corrections,model,created_at)"
            " VALUES(?,?,?,?,?,?,'[]','gpt-4.1',?)",
            id, ARTICLE, kind, markdown, '["周三是指下周三吗？"]', feedback, at,
        )


def state_workspace(s):
    seed(s)
    s.start()
    s.wait_text("把随口说的话变成文章")


def state_drawer(s):
    seed(s)
    s.start()
    s.wait_text("把随口说的话变成文章")
    if s.width >= 800:
        return
    # The toggle may be pressed before the page has taken the narrow width; press until the
    # drawer is there.
    for _ in range(5):
        s.press("文章列表")
        try:
            s.find("文章列表", role="dialog", timeout=3)
            break
        except Exception:
            continue
    s.settle(1.0)


def state_history(s):
    seed(s)
    s.start()
    s.wait_text("把随口说的话变成文章")
    s.press("历史版本", role="page tab")
    s.wait_text("恢复为新稿")


def state_delete_dialog(s):
    seed(s)
    s.start()
    s.wait_text("把随口说的话变成文章")
    s.press("删除文章")
    s.wait_text("删除这篇文章？")
    s.settle(1.0)
