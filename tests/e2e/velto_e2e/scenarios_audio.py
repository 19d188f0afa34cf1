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
    win.field("文章标题", timeout=40)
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


def full_disk(world):
    """A recording on a data folder that fills up: the message shows, the stored text stays."""
    world.start_sound()
    world.start(tmpfs="4m")
    connect(world)
    win = world.win
    close_dialog(win)
    win.press("新建文章")
    text = "磁盘写满之前写下的文字。"
    win.fill(win.field("原始素材"), text)
    win.wait(contains="已保存", timeout=10)
    free = int(world.inside("df", "--output=avail", "-B1", world.data).stdout.split()[-1])
    filler = os.path.join(world.data, "filler")
    world.inside("fallocate", "-l", str(max(free - 96 * 1024, 0)), filler)
    win.press("开始录音")
    win.wait(contains="磁盘空间不足，已停止录音。请腾出空间后恢复。", timeout=60)
    win.screenshot("full-disk")
    rows = world.sql("SELECT source FROM articles")
    check(rows == [(text,)], f"the stored text changed: {rows!r}")
    world.inside("rm", "-f", filler)


ALL = {}
DRAFT = {
    "recording": recording,
    "interrupted": interrupted,
    "import": import_audio,
    "speech-model": speech_model,
    "full-disk": full_disk,
}
