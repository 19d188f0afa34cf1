# States of the first-run screen and the model settings. Each state_NAME(s) leaves the window
# showing what scripts/screenshots then saves as NAME-WxH-SCHEME.png.


def state_first_run(s):
    s.start()
    s.wait_text("连接写作模型")


def state_settings_dialog(s):
    s.settings()
    s.start()
    s.press_in_sidebar("设置")
    s.wait_text("改编、修改和提取风格时使用同一个模型。")
