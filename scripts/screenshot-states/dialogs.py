# States of the style library and the speech-model dialog in the real window. The stylebook is
# seeded through the database before the start; nothing here reaches the network.
import json
import subprocess

S1 = "5b1c1f0e-6a43-4c7e-9d3a-1f6e2a7b8c01"
S2 = "5b1c1f0e-6a43-4c7e-9d3a-1f6e2a7b8c02"
P1 = "9e2d4a61-3b7f-4f0a-8c15-2d7e9b4a6c01"
P2 = "9e2d4a61-3b7f-4f0a-8c15-2d7e9b4a6c02"

SAMPLES = [
    (S1, "周末去山里走了一趟", "周六一早出门，山路比想象中陡。\n\n走到半山腰，雾散了，才看见对面的梯田。\n\n下山时天已经黑了。", ""),
    (S2, "给新同事的第一封信", "先说结论：别急着读完所有文档。\n\n第一周只做一件事，把环境跑起来。", "给新同事的第一封信.md"),
]
PREFERENCES = [
    (P1, "文章开头", "先给结论，再讲经过。", "游记按时间顺序写", [{"sampleId": S2, "paragraph": 1}], 1),
    (P2, "", "用一个具体的变化带出画面，少用形容词。", "", [{"sampleId": S1, "paragraph": 2}], 0),
]


def seed(s):
    s.settings()
    for sample in SAMPLES:
        s.sql("INSERT INTO samples(id,title,body,origin) VALUES(?,?,?,?)", *sample)
    # Inserted oldest first: the library lists newest first.
    for pid, scenario, rule, exception, evidence, active in reversed(PREFERENCES):
        s.sql(
            "INSERT INTO preferences(id,scenario,rule,exception,evidence,active,revision) VALUES(?,?,?,?,?,?,0)",
            pid, scenario, rule, exception, json.dumps(evidence, separators=(",", ":")), active,
        )


def slow_type(s, text):
    # Typed faster, xdotool's borrowed key codes for CJK characters reach the page remapped.
    subprocess.run(["xdotool", "windowfocus", "--sync", s.wid, "type", "--delay", "150", text], check=True)


def side_tool(s, name):
    # Below 800 px the side tools sit in the article-list drawer.
    # The toggle may be pressed before the page has taken the narrow width: press until the
    # drawer is there.
    if s.width < 800:
        for _ in range(5):
            s.press("文章列表")
            try:
                s.find("文章列表", role="dialog", timeout=3)
                break
            except Exception:
                continue
    s.press(name)


def open_style(s):
    seed(s)
    s.start()
    side_tool(s, "写作风格")
    s.wait_text("启用的偏好会用于改编。")


def state_style_preferences(s):
    open_style(s)
    s.wait_text("先给结论，再讲经过。")


def state_style_sample_delete(s):
    open_style(s)
    s.press("参考文章", role="page tab")
    s.press("选择给新同事的第一封信", role="check box")
    s.press("删除周末去山里走了一趟")
    s.wait_text("引用此文的偏好将停用")


def state_style_sample_form(s):
    open_style(s)
    s.press("参考文章", role="page tab")
    s.press("粘贴文章")
    s.wait_text("保留自己写的段落。")
    s.focus("标题")
    slow_type(s, "清晨的菜市场")
    s.focus("样文正文")
    slow_type(s, "早上六点的菜市场比想象中热闹")


def state_style_consent(s):
    open_style(s)
    s.press("参考文章", role="page tab")
    s.press("选择周末去山里走了一趟", role="check box")
    s.press("选择给新同事的第一封信", role="check box")
    s.press("提取偏好")
    s.wait_text("只发送以下段落及段落编号、文体统计和本地样文 ID。")


def state_model_dialog(s):
    s.settings()
    s.start()
    side_tool(s, "语音模型")
    s.wait_text("安装需")


def state_style_samples(s):
    open_style(s)
    s.press("参考文章", role="page tab")
    s.press("选择给新同事的第一封信", role="check box")
    s.settle()
