"""The roads of Velto, each from a fresh start, driven as a person would."""
import os
import subprocess
import time

from .driver import Failure

KEY = "sk-e2e-7f3a9c1d5b2e8f40"
MODEL = "e2e-writer"


def check(condition, message):
    if not condition:
        raise Failure(message)


def connect(world, shot=None):
    """The first-run form, filled and sent: ends in the workspace (with the speech-model dialog open)."""
    win = world.win
    win.wait(role="heading", name="连接写作模型", timeout=40)
    if shot:
        win.screenshot(shot)
    win.fill(win.field("服务地址"), world.model.url)
    win.fill(win.field("模型名称"), MODEL)
    win.fill(win.field("API Key"), KEY)
    win.press("开始写作")
    win.wait(name="本地语音模型", timeout=30)


def close_dialog(win):
    win.key("Escape")
    time.sleep(0.3)


def key_store_secrets():
    out = subprocess.run(["secret-tool", "search", "--all", "service", "Velto"], capture_output=True, text=True)
    return out.stdout + out.stderr


def files_holding(root, needle):
    hits = []
    for base, _, names in os.walk(root):
        for n in names:
            p = os.path.join(base, n)
            try:
                with open(p, "rb") as f:
                    if needle.encode() in f.read():
                        hits.append(p)
            except OSError:
                pass
    return hits


def first_run(world):
    world.start()
    connect(world, shot="first-run")
    world.win.screenshot("first-run-model-dialog")
    check(KEY in key_store_secrets(), "the key is not in the key store")
    check(files_holding(world.data, KEY) == [], "a file of the data folder holds the key")
    close_dialog(world.win)
    world.win.wait(role="push button", name="新建文章")
    # The stored settings reach the service: the connection test sends one greeting with the key.
    world.model.reply_chat("OK")
    world.win.press("设置")
    world.win.press("测试连接")
    world.win.wait(contains="连接成功", timeout=30)
    world.win.screenshot("settings-tested")
    check(len(world.model.requests) == 1, f"{len(world.model.requests)} requests reached the service")
    auth = world.model.requests[0]["headers"].get("Authorization", "")
    check(auth == f"Bearer {KEY}", "the service did not receive the stored key")
    close_dialog(world.win)
    check(world.quit() == 0, "Ctrl+Q did not end the program with status 0")
    # The next start goes straight to the workspace.
    world.start()
    world.win.wait(role="push button", name="新建文章", timeout=40)
    check(not world.win.find_all(name="连接写作模型"), "the first-run screen came back")
    world.quit()


def write(world):
    world.start()
    connect(world)
    win = world.win
    close_dialog(win)
    win.press("新建文章")
    win.fill(win.field("文章标题"), "周末的想法")
    win.fill(win.field("原始素材"), "今天想写一写关于散步的事。")
    win.wait(contains="已保存", timeout=10)
    win.screenshot("write-saved")
    check(world.quit() == 0, "Ctrl+Q did not end the program")
    world.start()
    win.wait(contains="周末的想法", timeout=40)
    win.wait(contains="今天想写一写关于散步的事。")
    # Typing then quitting at once still saves: the close request stores pending edits first.
    win.fill(win.field("原始素材"), " 然后回家。", clear=False)
    win.key("ctrl+q")
    check(world.wait_exit() == 0, "the program did not end after storing the edits")
    rows = world.sql("SELECT source FROM articles")
    check(rows and rows[0][0].endswith("然后回家。"), f"the last edit was not stored: {rows!r}")


# Scenarios that run in make test; DRAFT holds roads still being brought up (run by name).
ALL = {
    "first-run": first_run,
    "write": write,
}
DRAFT = {}


# ---------------------------------------------------------------------------------------------
# Helpers shared by the later roads

ADDRESS_MESSAGE = "请填写 HTTPS 服务地址，不要包含账号、密码、查询参数或片段。"


def workspace(world, sound=False):
    """A fresh start through the first-run form, the speech-model dialog closed, one new article."""
    if sound:
        world.start_sound()
    world.start()
    connect(world)
    close_dialog(world.win)
    world.win.press("新建文章")
    world.win.field("文章标题")
    return world.win


def article_id(world):
    rows = world.sql("SELECT id FROM articles ORDER BY updated_at DESC")
    check(rows, "no article stored")
    return rows[0][0]


# ---------------------------------------------------------------------------------------------

def choose_markdown(win, path):
    """"导入 Markdown" is a label over a file input: a click on it opens the engine's file chooser."""
    for attempt in range(3):
        win.click(win.wait(contains="导入 Markdown"))
        try:
            win.x_window(None, timeout=8)
            break
        except Failure:
            if attempt == 2:
                raise
    win.choose_file(None, path)


def draft_reply(markdown, questions=()):
    import json
    return json.dumps({"markdown": markdown, "questions": list(questions)}, ensure_ascii=False)


def open_section(win, title):
    """Opens a collapsible section by its summary, from the keyboard."""
    summary = win.wait(role="unknown", contains=title)
    summary.focus()
    win.key("space")
    time.sleep(0.3)


def draft(world):
    import json
    win = workspace(world)
    win.fill(win.field("文章标题"), "散步")
    source = "今天沿着河边走了很久。\n想到三件事：风、光和慢下来的心。"
    win.fill(win.field("原始素材"), source)
    win.wait(contains="已保存", timeout=10)
    win.wait(contains="28 字")
    world.model.reply_chat(draft_reply("# 散步\n\n河边的风很轻。", ["风指什么？"]))
    win.press("生成初稿")
    win.wait(name="确认改编材料", timeout=20)
    win.screenshot("draft-consent")
    open_section(win, "原始素材")
    shown = win.wait(contains="想到三件事").text
    win.screenshot("draft-consent-open")
    win.press("确认发送")
    win.field("文章正文", timeout=30)
    deadline = time.monotonic() + 30
    while "河边的风很轻" not in win.field("文章正文").text:
        check(time.monotonic() < deadline, "the generated draft was not applied")
        time.sleep(0.3)
    sent = world.model.user_messages()
    check(len(sent) == 1, f"{len(sent)} requests reached the service")
    materials = json.loads(sent[0])
    check(materials["source"] == source, f"the source sent {materials['source']!r} differs from the typed {source!r}")
    check(shown == materials["source"], f"the consent text {shown!r} differs from what was sent")
    win.screenshot("draft-applied")
    # The history shows the generated version; an older one is restored as a new version.
    win.fill(win.field("文章正文"), "# 散步\n\n我自己改过的一句。")
    win.wait(contains="已保存", timeout=10)
    win.wait(role="page tab", name="历史版本").press()
    win.wait(contains="模型改编", timeout=20)
    win.screenshot("draft-history")
    restore = win.find_all(role="push button", name="恢复为新稿")
    check(restore, "no version offers restoring")
    restore[-1].press()
    win.wait(contains="已恢复为新版本。", timeout=20)
    # The generated text is back, and the author's own edit stays in the history.
    win.wait(role="page tab", name="文章").press()
    deadline = time.monotonic() + 10
    while win.field("文章正文").text != "# 散步\n\n河边的风很轻。":
        check(time.monotonic() < deadline, f"the restored text is {win.field('文章正文').text!r}")
        time.sleep(0.2)
    kinds = [r[0] for r in world.sql("SELECT kind FROM versions ORDER BY rowid")]
    check(kinds[0] == "generated" and "restored" in kinds, f"the versions are {kinds}")


def close_during_draft(world):
    """A draft already sent keeps the window until its answer is stored."""
    win = workspace(world)
    win.fill(win.field("原始素材"), "等回复的时候不能关窗。")
    win.wait(contains="已保存", timeout=10)
    world.model.hold()
    world.model.reply_chat(draft_reply("# 等待\n\n回复到了。"))
    win.press("生成初稿")
    win.wait(name="确认改编材料", timeout=20)
    win.press("确认发送")
    deadline = time.monotonic() + 20
    while not world.model.requests:
        check(time.monotonic() < deadline, "the draft request did not reach the service")
        time.sleep(0.2)
    refused = "请等待模型回复完成，再关闭窗口。"
    win.key("ctrl+q")
    win.wait(contains=refused, timeout=10)
    win.press("关闭提示")
    win.wait(contains=refused, gone=True)
    win.close_button()
    win.wait(contains=refused, timeout=10)
    win.screenshot("close-during-draft")
    check(world.proc.poll() is None, "the window closed while the draft was in flight")
    world.model.release()
    win.field("文章正文", timeout=30)
    deadline = time.monotonic() + 30
    while "回复到了" not in win.field("文章正文").text:
        check(time.monotonic() < deadline, "the generated draft was not applied")
        time.sleep(0.3)
    check(world.quit() == 0, "Ctrl+Q did not end the program once the draft was stored")
    kinds = [r[0] for r in world.sql("SELECT kind FROM versions")]
    check(kinds == ["generated"], f"the versions are {kinds}")


def export(world):
    win = workspace(world)
    win.fill(win.field("文章标题"), "导出测试")
    win.wait(role="page tab", name="文章").press()
    text = "# 导出\n\n正文一行。"
    win.fill(win.field("文章正文"), text)
    win.wait(contains="已保存", timeout=10)
    target = os.path.join(world.tmp, "out.md")
    win.press("导出")
    win.choose_file("导出文章", target)
    win.wait(contains="已导出 Markdown 文件。", timeout=20)
    win.screenshot("export-done")
    with open(target, encoding="utf-8") as f:
        check(f.read().rstrip("\n") == text, "the exported file differs from the article")
    check(os.stat(target).st_mode & 0o777 == 0o600, f"the export is mode {oct(os.stat(target).st_mode & 0o777)}")
    close_notice = win.find_all(role="push button", name="关闭通知")
    if close_notice:
        close_notice[0].press()
    win.press("导出")
    win.choose_file("导出文章", target)
    win.answer_native("已有同名文件，是否用当前正文覆盖？", "覆盖")
    win.wait(contains="已导出 Markdown 文件。", timeout=20)


def delete(world):
    from .scenarios_audio import tone, wait_tracks

    win = workspace(world, sound=True)
    ident = article_id(world)
    win.press("导入音频")
    win.choose_file("导入音频", tone(world))
    wait_tracks(win, 1)
    folder = os.path.join(world.data, "audio", ident)
    check(os.path.isdir(folder), "the article has no audio folder")
    win.press("删除文章")
    win.wait(name="删除这篇文章？", timeout=20)
    win.wait(contains="1 段音频")
    win.screenshot("delete-dialog")
    win.press("删除")
    win.wait(contains="写下第一篇文章", timeout=20)
    deadline = time.monotonic() + 20
    while os.path.exists(folder):
        check(time.monotonic() < deadline, "the audio folder is still there after the clean-up")
        time.sleep(0.3)
    check(world.sql("SELECT count(*) FROM articles")[0][0] == 0, "the article is still stored")


def bad_input(world):
    world.start()
    win = world.win
    win.wait(role="heading", name="连接写作模型", timeout=40)
    # A plain-HTTP address.
    win.fill(win.field("服务地址"), "http://127.0.0.1:9/v1")
    win.fill(win.field("模型名称"), MODEL)
    win.fill(win.field("API Key"), KEY)
    win.press("开始写作")
    win.wait(contains=ADDRESS_MESSAGE, timeout=20)
    check(world.sql("SELECT count(*) FROM settings")[0][0] == 0, "settings were stored for a plain-HTTP address")
    win.screenshot("bad-address")
    # A wrong key: the service answers 401 to the connection test.
    win.fill(win.field("服务地址"), world.model.url)
    win.press("开始写作")
    win.wait(name="本地语音模型", timeout=30)
    close_dialog(win)
    win.press("设置")
    world.model.reply(401, {"error": {"message": "bad key"}})
    win.press("测试连接")
    win.wait(contains="模型服务鉴权失败，请检查 API Key 和模型访问权限。", timeout=30)
    close_dialog(win)
    # A 5 MiB Markdown sample.
    big = os.path.join(world.tmp, "big.md")
    with open(big, "w") as f:
        f.write("长" * (5 * 1024 * 1024 // 3 + 10))
    win.press("写作风格")
    win.wait(role="page tab", name="参考文章").press()
    choose_markdown(win, big)
    win.wait(contains="文章大于 4 MB，请粘贴选段。", timeout=20)
    check(world.sql("SELECT count(*) FROM samples")[0][0] == 0, "a sample was stored")
    close_dialog(win)
    # An audio file that is not audio.
    win.press("新建文章")
    fake = os.path.join(world.tmp, "notes.wav")
    with open(fake, "w") as f:
        f.write("这不是音频。\n" * 100)
    win.press("导入音频")
    win.choose_file("导入音频", fake)
    win.wait(contains="无法解码音频", timeout=20)
    check(world.sql("SELECT count(*) FROM audio_parts")[0][0] == 0, "an audio part was stored")
    win.screenshot("bad-audio")


def style(world):
    import json
    win = workspace(world)
    win.fill(win.field("原始素材"), "今天试着用自己的口吻写一段话。")
    win.wait(contains="已保存", timeout=10)
    win.press("写作风格")
    win.wait(role="page tab", name="参考文章").press()
    # One sample pasted, one read from a Markdown file.
    win.press("粘贴文章")
    win.fill(win.field("样文正文"), "我习惯先讲一个小故事。\n\n然后再说道理。")
    win.press("保存样文")
    md = os.path.join(world.tmp, "old-post.md")
    with open(md, "w", encoding="utf-8") as f:
        f.write("# 旧文\n\n短句。再短一点。\n\n结尾留一个问题？\n")
    choose_markdown(win, md)
    win.field("样文正文", timeout=20)
    win.press("保存样文")
    win.wait(contains="已选 2 篇")
    deadline = time.monotonic() + 20
    while sum(b.checked for b in win.find_all(role="check box") if b.name.startswith("选择")) < 2:
        check(time.monotonic() < deadline, "the two new samples are not both chosen")
        time.sleep(0.2)
    ids = [r[0] for r in world.sql("SELECT id FROM samples ORDER BY rowid")]
    check(len(ids) == 2, f"{len(ids)} samples stored")
    rule = "先用一个小故事引出观点。"
    world.model.reply_chat(json.dumps({"preferences": [{
        "scenario": "开头", "rule": rule, "exception": "",
        "evidence": [{"sampleId": ids[0], "paragraph": 1}, {"sampleId": ids[1], "paragraph": 2}],
        "repeated": True}]}, ensure_ascii=False))
    win.press("提取偏好")
    win.wait(name="确认提取材料", timeout=20)
    win.screenshot("style-consent")
    win.press("确认发送")
    win.press("采用", timeout=30)
    win.wait(contains="偏好已保存", timeout=20)
    win.screenshot("style-adopted")
    close_dialog(win)
    # The adopted preference is in the next consent text; left out, it is gone.
    win.press("生成初稿")
    win.wait(name="确认改编材料", timeout=20)
    open_section(win, "写作偏好")
    box = win.wait(role="check box", contains=rule, timeout=20)
    check(box.checked, "the adopted preference is not used")
    win.wait(contains="本次使用 1 条")
    box.press()
    win.wait(contains="本次使用 0 条", timeout=20)
    world.model.reply_chat(draft_reply("# 初稿\n\n一段。"))
    win.press("确认发送")
    deadline = time.monotonic() + 30
    while not world.model.user_messages()[1:]:
        check(time.monotonic() < deadline, "the draft request did not reach the service")
        time.sleep(0.3)
    sent = json.loads(world.model.user_messages()[-1])
    check("preferences" not in sent, "a preference left out was sent")


ALL.update({
    "draft": draft,
    "close-during-draft": close_during_draft,
    "style": style,
    "export": export,
    "delete": delete,
    "bad-input": bad_input,
})

from . import scenarios_audio  # noqa: E402

ALL.update(scenarios_audio.ALL)
DRAFT.update(scenarios_audio.DRAFT)
