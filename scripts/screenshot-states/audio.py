# States of the audio panel and the draft consent dialog. The data is seeded with SQL: audio-part
# rows are enough for the track list (nothing is played), a pending-recordings row for the banner.
# A recording needs a microphone and a transcription the speech model, neither of which the
# headless session has: web/shots/run shoots those states in Chromium.
import json

# Python's SQLite is older than the program's: its unixepoch('subsec') is NULL, so every time is given.
NOW = 1798273800000
ARTICLE = "5b0c3f0e-9d7a-4c21-8f7e-2a61c4d0b9a1"
FOLDER = "0f3a6c2e-4b1d-4e8f-9a7c-5d2e1b3c4a60"
SOURCE = "我想写一篇关于城市骑行的短文。早上七点出门，沿河骑到公司大概二十分钟，比地铁慢一点，但一路能看到河面的雾。"
SEGMENTS = [
    {"startMs": 0, "endMs": 6200, "text": "我想写一篇关于城市骑行的短文。"},
    {"startMs": 6200, "endMs": 14800, "text": "早上七点出门，沿河骑到公司大概二十分钟。"},
    {"startMs": 14800, "endMs": 23000, "text": "比地铁慢一点，但一路能看到河面的雾。"},
]


def _article(s, source=SOURCE, pending=False, parts=True):
    s.settings()
    s.sql("INSERT INTO articles(id,title,source,revision,updated_at) VALUES(?,?,?,1,?)", ARTICLE, "沿河骑行", source, NOW)
    if parts:
        for i, (name, ms) in enumerate([("录音 1", 65_000), ("录音 2", 3_725_000), ("河边.m4a", 42_000)]):
            s.sql(
                "INSERT INTO audio_parts(id,article,folder,filename,name,start_ms,duration_ms) VALUES(?,?,?,?,?,?,?)",
                f"9e8d7c6b-5a49-4838-8271-60504030201{i}", ARTICLE, FOLDER, f"part-{i}.opus", name, 0, ms,
            )
        body = "".join(seg["text"] for seg in SEGMENTS)
        s.sql(
            "INSERT INTO sources(id,article,body,model,segments,created_at) VALUES(?,?,?,?,?,?)",
            "3c2b1a09-8f7e-4d6c-9b5a-483726150400", ARTICLE, body, "v1", json.dumps(SEGMENTS, ensure_ascii=False), NOW - 600_000,
        )
    if pending:
        s.sql("INSERT INTO pending_recordings(article,folder) VALUES(?,?)", ARTICLE, "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d")


def state_audio_tracks(s):
    _article(s)
    s.start()
    s.wait_text("河边.m4a")


def state_audio_recovery(s):
    _article(s, pending=True)
    s.start()
    s.wait_text("上次录音中断")


def state_source_versions(s):
    _article(s)
    s.start()
    s.wait_text("河边.m4a")
    s.press("素材版本")
    s.find("使用此版本", "push button")


def state_draft_consent(s):
    _article(s, parts=False)
    s.sql(
        "INSERT INTO preferences(id,scenario,rule,exception,evidence,active,revision) VALUES(?,?,?,?,?,1,1)",
        "1d2c3b4a-5f6e-4a7b-8c9d-aebfc0d1e2f3", "游记", "多写具体的时间和地点", "", "[]",
    )
    s.start()
    s.wait_text("沿河骑行")
    s.press("生成初稿")
    s.find("确认发送", "push button")
    s.settle(1.0)
    # "取消" has the focus; the sections' summaries come before it and open with the space bar.
    s.key("shift+Tab", "shift+Tab", "space")
    s.find("游记 · 多写具体的时间和地点", "check box")
    s.key("shift+Tab", "space")
    # Back to "取消", where the focus stands when the dialog opens.
    s.key("Tab", "Tab", "Tab", "Tab")


def _open_section(s, title):
    # A section's summary has no role of its own; it opens from the keyboard.
    for node, role, name in s.nodes():
        if role == "unknown" and (title in name or title in shots_text(node)):
            node.get_component_iface().grab_focus()
            s.key("space")
            s.settle(0.3)
            return
    raise RuntimeError(f"no section {title!r}:\n{s.dump()}")


def shots_text(node):
    try:
        iface = node.get_text_iface()
        return iface.get_text(0, iface.get_character_count()) if iface is not None else ""
    except Exception:
        return ""


def state_draft_consent_unchecked(s):
    """The consent dialog with its boxes unchecked: the preference switched off and a sample's
    paragraphs open to choose from."""
    _article(s, parts=False)
    s.sql(
        "INSERT INTO preferences(id,scenario,rule,exception,evidence,active,revision) VALUES(?,?,?,?,?,1,1)",
        "1d2c3b4a-5f6e-4a7b-8c9d-aebfc0d1e2f3", "游记", "多写具体的时间和地点", "", "[]",
    )
    s.sql("INSERT INTO samples(id,title,body,origin) VALUES(?,?,?,?)", "5b1c1f0e-6a43-4c7e-9d3a-1f6e2a7b8c01",
          "周末去山里走了一趟", "周六一早出门，山路比想象中陡。\n\n走到半山腰，雾散了，才看见对面的梯田。", "")
    s.start()
    s.wait_text("沿河骑行")
    s.press("生成初稿")
    s.find("确认发送", "push button")
    s.settle(1.0)
    _open_section(s, "写作偏好")
    s.press("游记 · 多写具体的时间和地点", role="check box")
    s.wait_text("本次使用 0 条")
    _open_section(s, "附上参考段落")
    _open_section(s, "周末去山里走了一趟")
    s.find("走到半山腰，雾散了，才看见对面的梯田。", "check box")
