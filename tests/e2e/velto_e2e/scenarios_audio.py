"""The roads through the audio panel: recording, recovery, import, playback, the speech model,
and a data folder that fills up during a recording."""
import os
import subprocess
import time

from .driver import Failure
from .scenarios import article_id, check, close_dialog, connect, workspace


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


def clock(ms):
    seconds = ms // 1000
    return f"{seconds // 60:02d}:{seconds % 60:02d}"


def recorder_status(win, text, timeout=20):
    """The recorder bar's own status ("录音中", "已暂停"), not a message that merely contains it."""
    deadline = time.monotonic() + timeout
    while True:
        bars = win.find_all(role="status bar")
        if any("".join(n.text for _, n in bar.walk()).strip() == text for bar in bars):
            return
        check(time.monotonic() < deadline, f"the recorder does not show {text!r}")
        time.sleep(0.2)


def play_first(world, stop=False):
    """Plays the first track until its stream reaches the sound server; with `stop`, the author
    stops it there, and the server's stream goes away."""
    win = world.win
    wait_tracks(win, 1)[0].press()
    deadline = time.monotonic() + 15
    while not world.sink_inputs():
        check(time.monotonic() < deadline, "nothing played through the sound server")
        time.sleep(0.1)
    button = win.wait(role="push button", name="停止", timeout=10)
    if stop:
        win.wait(contains=" / ", timeout=5)
        win.screenshot(stop)
        button.press()
        win.wait(role="push button", name="停止", gone=True, timeout=10)
    deadline = time.monotonic() + 20
    while world.sink_inputs():
        check(time.monotonic() < deadline, "the playback did not let go of the sound server")
        time.sleep(0.2)


def record(world, seconds=3.0, pause=True):
    """Records `seconds`, with a pause (and its screenshots) then two seconds more when `pause`.
    Returns the seconds the recorder ran so far, leaving out the pause, and when it last went on."""
    win = world.win
    win.press("开始录音")
    recorder_status(win, "录音中")
    began = time.monotonic()
    if pause:
        win.screenshot("record-running")
    time.sleep(max(0.0, seconds - (time.monotonic() - began)))
    ran = 0.0
    if pause:
        win.press("暂停录音")
        ran = time.monotonic() - began
        recorder_status(win, "已暂停")
        win.screenshot("record-paused")
        time.sleep(1.5)
        win.press("继续录音")
        recorder_status(win, "录音中")
        began = time.monotonic()
        time.sleep(2.0)
    return ran, began


def recording(world):
    win = workspace(world, sound=True)
    ran, began = record(world)
    check(world.source_outputs(), "the microphone stream is not open at the sound server")
    win.press("停止录音")
    ran += time.monotonic() - began
    found = wait_tracks(win, 1)
    check(len(found) == 1, f"expected one track, found {len(found)}")
    rows = world.sql("SELECT duration_ms FROM audio_parts")
    # The pause (over two seconds) is not in the audio.
    check(len(rows) == 1 and abs(rows[0][0] / 1000 - ran) < 1.5,
          f"the recording's duration is {rows!r} after {ran:.1f} s of recording")
    win.wait(contains=clock(rows[0][0]), timeout=5)
    check(not win.find_all(contains="麦克风"), "a microphone message is shown")
    win.screenshot("record-track")
    play_first(world, stop="record-playing")
    # Played to its end this time.
    play_first(world)
    win.wait(role="push button", name="停止", gone=True, timeout=20)


def pending(world, ident):
    rows = world.sql("SELECT folder FROM pending_recordings WHERE article=?", (ident,))
    return rows[0][0] if rows else None


def killed_while_recording(world, ident):
    """Records, kills the program mid-recording, starts it again: the article's recording is
    pending and its folder is on disk."""
    record(world, seconds=3.0, pause=False)
    world.kill()
    folder = pending(world, ident)
    check(folder, "no pending recording after the kill")
    path = os.path.join(world.data, "audio", ident, folder)
    check(os.path.isdir(path), f"the interrupted recording's folder {path} is missing")
    world.start()
    # The banner's label is a flex item, whose text WebKitGTK leaves out of the accessibility
    # tree; its discard button is the banner's own.
    world.win.wait(role="push button", name="放弃恢复", timeout=40)
    return path


def interrupted(world):
    win = workspace(world, sound=True)
    ident = article_id(world)
    killed_while_recording(world, ident)
    win.screenshot("recovery-banner")
    check(not win.find_all(role="push button", name="开始录音"), "a new recording is offered over the pending one")
    win.press("恢复录音")
    win.wait(role="push button", name="保留录音", timeout=30)
    wait_tracks(win, 1)
    win.screenshot("recovery-pieces")
    win.press("保留录音")
    win.wait(role="push button", name="放弃恢复", gone=True, timeout=30)
    wait_tracks(win, 1)
    check(pending(world, ident) is None, "the article still has a pending recording")
    rows = world.sql("SELECT duration_ms FROM audio_parts WHERE article=?", (ident,))
    check(len(rows) == 1 and rows[0][0] >= 1000, f"the kept recording is {rows!r}")
    win.wait(role="push button", name="开始录音")
    check(world.quit() == 0, "Ctrl+Q did not end the program")

    # Another interrupted recording, discarded this time.
    world.start()
    win.wait(role="push button", name="开始录音", timeout=40)
    path = killed_while_recording(world, ident)
    win.press("放弃恢复")
    win.wait(name="放弃恢复录音？", timeout=10)
    win.press("删除这段录音")
    win.wait(role="push button", name="放弃恢复", gone=True, timeout=20)
    check(not os.path.exists(path), "the discarded recording's folder is still there")
    check(pending(world, ident) is None, "the discarded recording is still pending")
    wait_tracks(win, 1)
    check(len(tracks(win)) == 1, "the kept recording is gone")
    check(world.sql("SELECT count(*) FROM audio_parts")[0][0] == 1, "the stored parts changed")


def import_audio(world):
    win = workspace(world, sound=True)
    ident = article_id(world)
    path = tone(world, seconds=4)
    win.press("导入音频")
    win.choose_file("导入音频", path, shot="import-chooser")
    wait_tracks(win, 1)
    win.wait(role="push button", name="导入音频", enabled=True, timeout=20)
    rows = world.sql("SELECT folder, filename, duration_ms FROM audio_parts WHERE article=?", (ident,))
    check(len(rows) == 1 and 3900 <= rows[0][2] <= 4100, f"the imported part is {rows!r}")
    stored = os.path.join(world.data, "audio", ident, rows[0][0], rows[0][1])
    check(os.path.isfile(stored), f"the imported file {stored} is missing")
    check(os.path.isfile(path), "the chosen file was moved away")
    win.wait(contains=clock(rows[0][2]), timeout=5)
    win.screenshot("import-track")
    play_first(world)
    win.wait(role="push button", name="停止", gone=True, timeout=20)


MODEL_PATH = "/k2-fsa/sherpa-onnx/releases/download/asr-models/"
MODEL_FILES = {"sherpa-onnx-x-asr-zipformer-transducer-zh-en-int8-2026-06-03.tar.bz2": 136902463,
               "silero_vad.onnx": 643854}


def models_left(world):
    folder = os.path.join(world.data, "models")
    return sorted(n for n in os.listdir(folder) if n != ".lock") if os.path.isdir(folder) else []


def progress_value(node):
    from gi.repository import Atspi
    try:
        return Atspi.Value.get_current_value(node.acc)
    except Exception:  # noqa: BLE001 - no value yet
        return None


def speech_model(world):
    host = world.download
    for name, size in MODEL_FILES.items():
        host.files[MODEL_PATH + name] = size
    world.start()
    connect(world)
    win = world.win
    # The sizes come from the catalog: 137,546,317 bytes to download, 312,524,123 free.
    win.wait(contains="下载 138 MB · 安装需 313 MB 可用空间")
    win.screenshot("model-dialog")

    # Slow enough to watch the bytes arrive, then cancelled.
    host.rate = 6 * 1024 * 1024
    win.press("下载模型")
    bar = win.wait(name="下载语音模型", timeout=20)
    deadline = time.monotonic() + 20
    while not (progress_value(bar) or 0) > 0:
        check(time.monotonic() < deadline, "the download bar shows no bytes")
        time.sleep(0.2)
    first = progress_value(bar)
    win.wait(contains="正在下载 ", timeout=10)
    time.sleep(1.0)
    check(progress_value(bar) > first, "the downloaded bytes do not grow")
    win.screenshot("model-downloading")
    win.key("Escape")
    time.sleep(0.5)
    check(win.find_all(name="本地语音模型"), "Escape closed the dialog during the download")
    win.press("取消下载")
    win.wait(contains="已取消安装语音模型。", timeout=30)
    check(models_left(world) == [], f"a cancelled install left {models_left(world)}")

    # A finished download ends in the verification: the catalog carries no digests yet.
    host.rate = 1024 * 1024 * 1024
    requests = len(host.requests)
    win.press("下载模型")
    win.wait(contains="语音模型文件不完整或校验失败，请重新安装。", timeout=120)
    check(host.requests[requests:] == [MODEL_PATH + next(iter(MODEL_FILES))],
          f"the install asked for {host.requests[requests:]}")
    check(models_left(world) == [], f"a failed install left {models_left(world)}")
    win.wait(role="push button", name="下载模型", enabled=True)
    win.screenshot("model-verify-failed")
    close_dialog(win)
    win.wait(name="本地语音模型", gone=True, timeout=10)

    # Transcription without a model opens the dialog.
    win.press("新建文章")
    win.press("导入音频")
    win.choose_file("导入音频", tone(world))
    wait_tracks(win, 1)
    win.press("本地转录")
    win.wait(name="本地语音模型", timeout=20)
    win.wait(contains="下载 138 MB · 安装需 313 MB 可用空间")
    check(world.sql("SELECT count(*) FROM sources")[0][0] == 0, "a transcript was stored without a model")


def free_bytes(world):
    return int(world.inside("df", "--output=avail", "-B1", world.data).stdout.split()[-1])


def full_disk(world):
    """The data folder fills up during a recording: the message shows, the stored text stays,
    and once there is room again the recording so far is recovered."""
    world.start_sound()
    world.start(tmpfs="8m")
    connect(world)
    win = world.win
    close_dialog(win)
    win.press("新建文章")
    ident = article_id(world)
    text = "Notes written before the disk filled up."
    win.fill(win.field("原始素材"), text)
    deadline = time.monotonic() + 10
    while world.sql("SELECT source FROM articles WHERE id=?", (ident,)) != [(text,)]:
        check(time.monotonic() < deadline, "the text was not saved")
        time.sleep(0.2)
    win.press("开始录音")
    recorder_status(win, "录音中")
    time.sleep(1.5)  # a page or more on disk before the disk is full
    filler = os.path.join(world.data, "filler")
    world.inside("fallocate", "-l", str(free_bytes(world)), filler)
    check(free_bytes(world) < 64 * 1024, f"{free_bytes(world)} bytes are still free")
    win.wait(contains="磁盘空间不足，已停止录音。请腾出空间后恢复。", timeout=30)
    win.wait(role="push button", name="放弃恢复", timeout=20)
    win.screenshot("full-disk")
    check(world.sql("SELECT source FROM articles WHERE id=?", (ident,)) == [(text,)], "the stored text changed")
    check(world.sql("PRAGMA integrity_check") == [("ok",)], "the database is damaged")
    check(world.sql("SELECT count(*) FROM audio_parts")[0][0] == 0, "a part was stored from a full disk")
    # With room again, what was recorded before the disk filled up is kept.
    world.inside("rm", "-f", filler)
    win.press("恢复录音")
    win.press("保留录音", timeout=30)
    wait_tracks(win, 1)
    rows = world.sql("SELECT duration_ms FROM audio_parts WHERE article=?", (ident,))
    check(len(rows) == 1 and rows[0][0] >= 900, f"the recovered recording is {rows!r}")
    check(world.sql("SELECT source FROM articles WHERE id=?", (ident,)) == [(text,)], "the stored text changed")


ALL = {
    "recording": recording,
    "interrupted": interrupted,
    "import": import_audio,
    "speech-model": speech_model,
    "full-disk": full_disk,
}
DRAFT = {}
