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
    win.fill(win.wait(name="服务地址"), world.model.url)
    win.fill(win.wait(name="模型名称"), MODEL)
    win.fill(win.wait(name="API Key"), KEY)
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
    win.fill(win.wait(name="文章标题"), "周末的想法")
    win.fill(win.wait(name="原始素材"), "今天想写一写关于散步的事。")
    win.wait(role="status", contains="已保存", timeout=10)
    win.screenshot("write-saved")
    check(world.quit() == 0, "Ctrl+Q did not end the program")
    world.start()
    win.wait(contains="周末的想法", timeout=40)
    win.wait(contains="今天想写一写关于散步的事。")
    # Typing then quitting at once still saves: the close request stores pending edits first.
    win.fill(win.wait(name="原始素材"), " 然后回家。", clear=False)
    win.key("ctrl+q")
    check(world.wait_exit() == 0, "the program did not end after storing the edits")
    rows = world.sql("SELECT source FROM articles")
    check(rows and rows[0][0].endswith("然后回家。"), f"the last edit was not stored: {rows!r}")


ALL = {
    "first-run": first_run,
    "write": write,
}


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
    world.win.wait(name="文章标题")
    return world.win


def article_id(world):
    rows = world.sql("SELECT id FROM articles ORDER BY updated_at DESC")
    check(rows, "no article stored")
    return rows[0][0]


def tone(world, name="tone.wav", seconds=3):
    path = os.path.join(world.tmp, name)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", path, "synth", str(seconds), "sine", "440", "vol", "0.3"],
                   check=True)
    return path


def tracks(win):
    return [n for n in win.find_all(role="push button") if n.name.startswith("试听")]


def wait_tracks(win, count, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = tracks(win)
        if len(found) >= count:
            return found
        time.sleep(0.3)
    raise Failure(f"expected {count} track(s), found {len(tracks(win))}")


def play_first(world):
    win = world.win
    wait_tracks(win, 1)[0].press()
    win.wait(contains="正在试听", timeout=10)
    deadline = time.monotonic() + 10
    while not world.sink_inputs():
        check(time.monotonic() < deadline, "nothing played through the sound server")
        time.sleep(0.2)


def record(world, seconds=2.0, pause=True):
    win = world.win
    win.press("开始录音")
    win.wait(contains="录音中", timeout=15)
    time.sleep(seconds)
    if pause:
        win.press("暂停录音")
        win.wait(contains="已暂停")
        win.screenshot("record-paused")
        time.sleep(0.5)
        win.press("继续录音")
        win.wait(contains="录音中")
        time.sleep(1.0)


# ---------------------------------------------------------------------------------------------

def recording(world):
    win = workspace(world, sound=True)
    record(world)
    check(world.source_outputs(), "the microphone stream is not open at the sound server")
    win.screenshot("record-running")
    win.press("停止录音")
    found = wait_tracks(win, 1)
    check(len(found) == 1, f"expected one track, found {len(found)}")
    rows = world.sql("SELECT duration_ms FROM audio_parts")
    check(rows and 2500 <= rows[0][0] <= 8000, f"the recording's duration is {rows!r}")
    win.screenshot("record-track")
    play_first(world)
    win.screenshot("record-playing")


def interrupted(world):
    win = workspace(world, sound=True)
    ident = article_id(world)
    record(world, seconds=2.5, pause=False)
    world.kill()
    world.start()
    win.wait(contains="上次录音中断", timeout=40)
    win.screenshot("recovery-banner")
    win.press("恢复录音")
    win.press("保留录音", timeout=30)
    wait_tracks(win, 1)
    check(world.sql("SELECT pending_recording FROM articles WHERE id=?", (ident,))[0][0] is None,
          "the article still has a pending recording")
    world.quit()

    # Another interrupted recording, discarded this time.
    world.start()
    win.wait(name="文章标题", timeout=40)
    record(world, seconds=2.0, pause=False)
    world.kill()
    world.start()
    win.wait(contains="上次录音中断", timeout=40)
    folder = world.sql("SELECT pending_recording FROM articles WHERE id=?", (ident,))[0][0]
    check(folder, "no pending recording after the kill")
    path = os.path.join(world.data, "audio", ident, folder)
    check(os.path.isdir(path), f"the interrupted recording's folder {path} is missing")
    win.press("放弃恢复")
    win.press("删除这段录音")
    win.wait(contains="上次录音中断", gone=True, timeout=20)
    check(not os.path.exists(path), "the discarded recording's folder is still there")
    check(len(tracks(win)) == 1, "the kept recording is gone")


def import_audio(world):
    win = workspace(world, sound=True)
    path = tone(world)
    win.press("导入音频")
    win.choose_file("导入音频", path)
    wait_tracks(win, 1)
    win.screenshot("import-track")
    play_first(world)


def speech_model(world):
    world.start()
    connect(world)
    win = world.win
    win.wait(contains="下载 138 MB · 安装需 313 MB 可用空间")
    base = "/k2-fsa/sherpa-onnx/releases/download/asr-models/"
    host = world.download
    host.rate = 8 * 1024 * 1024
    host.files[base + "sherpa-onnx-x-asr-zipformer-transducer-zh-en-int8-2026-06-03.tar.bz2"] = 136902463
    host.files[base + "silero_vad.onnx"] = 643854
    win.press("下载模型")
    win.wait(contains="正在下载", timeout=20)
    time.sleep(1.5)
    win.screenshot("model-downloading")
    bar = win.wait(name="下载语音模型")
    value = bar.acc.get_value_iface().get_current_value() if bar.acc.get_value_iface() else None
    check(value is None or value > 0, "the download bar shows no progress")
    win.press("取消下载")
    win.wait(contains="已取消安装语音模型。", timeout=30)
    models = os.path.join(world.data, "models")
    left = sorted(os.listdir(models))
    check(left in ([], [".lock"]), f"a cancelled install left {left}")
    # A finished download ends with the verification message: the catalog has no digests yet.
    host.rate = 400 * 1024 * 1024
    win.press("下载模型")
    win.wait(contains="语音模型文件不完整或校验失败，请重新安装。", timeout=120)
    left = sorted(os.listdir(models))
    check(left in ([], [".lock"]), f"a failed install left {left}")
    close_dialog(win)
    # Transcription without a model opens the dialog.
    win.press("新建文章")
    win.press("导入音频")
    win.choose_file("导入音频", tone(world))
    wait_tracks(win, 1)
    win.press("本地转录")
    win.wait(name="本地语音模型", timeout=20)


def draft_reply(markdown, questions=()):
    import json
    return json.dumps({"markdown": markdown, "questions": list(questions)}, ensure_ascii=False)


def open_section(win, title):
    """Opens a collapsible material section by its summary and returns its text."""
    node = win.wait(contains=title)
    try:
        node.press()
    except Failure:
        win.click(node)
    time.sleep(0.3)


def draft(world):
    import json
    win = workspace(world)
    win.fill(win.wait(name="文章标题"), "散步")
    source = "今天沿着河边走了很久。\n想到三件事：风、光和慢下来的心。"
    win.fill(win.wait(name="原始素材"), source)
    win.wait(role="status", contains="已保存", timeout=10)
    world.model.reply_chat(draft_reply("# 散步\n\n河边的风很轻。", ["风指什么？"]))
    win.press("生成初稿")
    win.wait(name="确认改编材料", timeout=20)
    win.screenshot("draft-consent")
    open_section(win, "原始素材")
    shown = win.wait(contains="想到三件事").text
    win.press("确认发送")
    win.wait(name="文章正文", timeout=30)
    deadline = time.monotonic() + 30
    while "河边的风很轻" not in win.wait(name="文章正文").text:
        check(time.monotonic() < deadline, "the generated draft was not applied")
        time.sleep(0.3)
    sent = world.model.user_messages()
    check(len(sent) == 1, f"{len(sent)} requests reached the service")
    materials = json.loads(sent[0])
    check(materials["source"] == source, "the source sent differs from the article's")
    check(shown == materials["source"], f"the consent text {shown!r} differs from what was sent")
    win.screenshot("draft-applied")
    # The history shows the generated version; an older one is restored as a new version.
    win.fill(win.wait(name="文章正文"), "# 散步\n\n我自己改过的一句。")
    win.wait(role="status", contains="已保存", timeout=10)
    win.wait(role="page tab", name="历史版本").press()
    win.wait(contains="模型改编", timeout=20)
    win.screenshot("draft-history")
    restore = win.find_all(role="push button", name="恢复为新稿")
    check(restore, "no version offers restoring")
    restore[-1].press()
    win.wait(contains="已恢复为新版本。", timeout=20)


def export(world):
    win = workspace(world)
    win.fill(win.wait(name="文章标题"), "导出测试")
    win.wait(role="page tab", name="文章").press()
    text = "# 导出\n\n正文一行。"
    win.fill(win.wait(name="文章正文"), text)
    win.wait(role="status", contains="已保存", timeout=10)
    target = os.path.join(world.tmp, "out.md")
    win.press("导出")
    win.choose_file("导出文章", target)
    win.wait(contains="已导出 Markdown 文件。", timeout=20)
    with open(target, encoding="utf-8") as f:
        check(f.read().rstrip("\n") == text, "the exported file differs from the article")
    check(os.stat(target).st_mode & 0o777 == 0o600, f"the export is mode {oct(os.stat(target).st_mode & 0o777)}")
    close_notice = win.find_all(role="push button", name="关闭通知")
    if close_notice:
        close_notice[0].press()
    win.press("导出")
    win.choose_file("导出文章", target)
    win.answer_native("Velto", "覆盖")
    win.wait(contains="已导出 Markdown 文件。", timeout=20)


def delete(world):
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
    win.fill(win.wait(name="服务地址"), "http://127.0.0.1:9/v1")
    win.fill(win.wait(name="模型名称"), MODEL)
    win.fill(win.wait(name="API Key"), KEY)
    win.press("开始写作")
    win.wait(contains=ADDRESS_MESSAGE, timeout=20)
    check(world.sql("SELECT count(*) FROM settings")[0][0] == 0, "settings were stored for a plain-HTTP address")
    win.screenshot("bad-address")
    # A wrong key: the service answers 401 to the connection test.
    win.fill(win.wait(name="服务地址"), world.model.url)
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
    win.click(win.wait(contains="导入 Markdown"))
    win.choose_file(None, big)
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
    win.fill(win.wait(name="原始素材"), "今天试着用自己的口吻写一段话。")
    win.wait(role="status", contains="已保存", timeout=10)
    win.press("写作风格")
    win.wait(role="page tab", name="参考文章").press()
    # One sample pasted, one read from a Markdown file.
    win.press("粘贴文章")
    win.fill(win.wait(name="样文正文"), "我习惯先讲一个小故事。\n\n然后再说道理。")
    win.press("保存样文")
    md = os.path.join(world.tmp, "旧文.md")
    with open(md, "w", encoding="utf-8") as f:
        f.write("# 旧文\n\n短句。再短一点。\n\n结尾留一个问题？\n")
    win.click(win.wait(contains="导入 Markdown"))
    win.choose_file(None, md)
    win.wait(name="样文正文", timeout=20)
    win.press("保存样文")
    win.wait(contains="已选 2 篇", timeout=20)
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


def full_disk(world):
    """A recording on a data folder that fills up: the message shows, the stored text stays."""
    world.start_sound()
    world.start(tmpfs="4m")
    connect(world)
    win = world.win
    close_dialog(win)
    win.press("新建文章")
    text = "磁盘写满之前写下的文字。"
    win.fill(win.wait(name="原始素材"), text)
    win.wait(role="status", contains="已保存", timeout=10)
    free = int(world.inside("df", "--output=avail", "-B1", world.data).stdout.split()[-1])
    filler = os.path.join(world.data, "filler")
    world.inside("fallocate", "-l", str(max(free - 96 * 1024, 0)), filler)
    win.press("开始录音")
    win.wait(contains="磁盘空间不足，已停止录音。请腾出空间后恢复。", timeout=60)
    win.screenshot("full-disk")
    rows = world.sql("SELECT source FROM articles")
    check(rows == [(text,)], f"the stored text changed: {rows!r}")
    world.inside("rm", "-f", filler)


ALL.update({
    "recording": recording,
    "interrupted": interrupted,
    "import": import_audio,
    "speech-model": speech_model,
    "draft": draft,
    "style": style,
    "export": export,
    "delete": delete,
    "bad-input": bad_input,
    "full-disk": full_disk,
})
