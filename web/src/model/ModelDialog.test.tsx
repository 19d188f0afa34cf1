import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import type { ModelStatus } from "../types";
import { formatMegabytes, ModelDialog } from "./ModelDialog";

const absent: ModelStatus = {
  version: "x-asr-1",
  activeVersion: null,
  installed: false,
  downloadBytes: 137_546_317,
  installedBytes: 0,
  requiredBytes: 312_524_123,
};
const present: ModelStatus = { ...absent, activeVersion: "x-asr-1", installed: true, installedBytes: 175_621_660 };

function open(status: ModelStatus | "hold") {
  const fake = installFakeShell();
  if (status === "hold") fake.hold("model_status");
  else fake.on("model_status", status);
  const onClose = vi.fn();
  const onWorkingChange = vi.fn();
  const user = userEvent.setup();
  render(<ModelDialog onClose={onClose} onWorkingChange={onWorkingChange} />);
  return { fake, onClose, onWorkingChange, user };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("formatMegabytes", () => {
  it.each([
    [0, "0 MB"],
    [1, "1 MB"],
    [1_000_000, "1 MB"],
    [1_000_001, "2 MB"],
    [137_546_317, "138 MB"],
    [312_524_123, "313 MB"],
    [175_621_660, "176 MB"],
  ])("%d bytes → %s", (bytes, text) => expect(formatMegabytes(bytes)).toBe(text));
});

describe("speech-model dialog", () => {
  it("offers nothing to start until the status has loaded", async () => {
    const { fake } = open("hold");
    expect(screen.getByRole("heading", { name: "本地语音模型" })).toBeTruthy();
    expect(screen.getByText("在本机将录音转成文字。也可以跳过下载，直接粘贴文本。")).toBeTruthy();
    expect(button("下载模型").disabled).toBe(true);
    expect(button("暂不下载").disabled).toBe(false);
    fake.release("model_status", absent);
    await waitFor(() => expect(button("下载模型").disabled).toBe(false));
    expect(screen.getByText("下载 138 MB · 安装需 313 MB 可用空间")).toBeTruthy();
  });

  it("a failed status read shows the error and keeps the download off", async () => {
    const fake = installFakeShell();
    fake.on("model_status", () => Promise.reject("无法读取语音模型目录。"));
    render(<ModelDialog onClose={() => {}} />);
    expect((await screen.findByRole("alert")).textContent).toBe("无法读取语音模型目录。");
    expect(button("下载模型").disabled).toBe(true);
  });

  it("installs with byte progress, cannot be closed meanwhile, and reports working around it", async () => {
    const { fake, onClose, onWorkingChange, user } = open(absent);
    fake.hold("install_model");
    await user.click(await screen.findByRole("button", { name: "下载模型" }));
    expect(fake.callsOf("install_model")[0].version).toBe("x-asr-1");
    expect(onWorkingChange.mock.calls).toEqual([[true]]);

    const bar = screen.getByRole("progressbar", { name: "下载语音模型" }) as HTMLProgressElement;
    expect(bar.max).toBe(absent.downloadBytes);
    expect(screen.getByRole("status").textContent).toBe("正在下载 0%");
    act(() => fake.send("install_model", "progress", Math.floor(absent.downloadBytes / 2)));
    expect(screen.getByRole("status").textContent).toBe("正在下载 49%");
    act(() => fake.send("install_model", "progress", absent.downloadBytes - 1));
    expect(screen.getByRole("status").textContent).toBe("正在下载 99%");
    act(() => fake.send("install_model", "progress", absent.downloadBytes));
    expect(bar.value).toBe(absent.downloadBytes);
    expect(screen.getByRole("status").textContent).toBe("正在校验并试转录…");

    expect(screen.queryByRole("button", { name: "关闭" })).toBeNull();
    await user.keyboard("{Escape}");
    expect(onClose).not.toHaveBeenCalled();

    act(() => fake.release("install_model", present));
    await screen.findByText("已安装 · 176 MB");
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(onWorkingChange.mock.calls).toEqual([[true], [false]]);
    await user.click(button("完成"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("50 % of the download floors", async () => {
    const { fake, user } = open({ ...absent, downloadBytes: 3 });
    fake.hold("install_model");
    await user.click(await screen.findByRole("button", { name: "下载模型" }));
    act(() => fake.send("install_model", "progress", 1));
    expect(screen.getByRole("status").textContent).toBe("正在下载 33%");
    act(() => fake.send("install_model", "progress", 2));
    expect(screen.getByRole("status").textContent).toBe("正在下载 66%");
    act(() => fake.fail("install_model", "x"));
    await screen.findByRole("alert");
  });

  it("cancels: the mark holds until the install ends with the core's message", async () => {
    const { fake, onWorkingChange, user } = open(absent);
    fake.hold("install_model").on("cancel_audio", null);
    await user.click(await screen.findByRole("button", { name: "下载模型" }));
    await user.click(button("取消下载"));
    expect(fake.callsOf("cancel_audio")).toHaveLength(1);
    expect(button("正在取消").disabled).toBe(true);
    act(() => fake.fail("install_model", "下载已取消。"));
    expect((await screen.findByRole("alert")).textContent).toBe("下载已取消。");
    expect(button("下载模型").disabled).toBe(false);
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(onWorkingChange.mock.calls).toEqual([[true], [false]]);
  });

  // Each button that starts a task leaves the page while it runs: the focus goes to the control
  // shown meanwhile (a removal has none enabled: the dialog holds it, drawn without a ring) and
  // then back to the starting button, or to the first control when that is gone.
  it.each([
    ["a failed install", absent, ["下载模型"], "install_model", "取消下载", "下载模型"],
    ["a finished install", absent, ["下载模型"], "install_model", "取消下载", "移除模型"],
    ["a failed removal", present, ["移除模型", "确认移除"], "remove_model", null, "确认移除"],
  ] as const)("after %s the focus is on a control", async (_, status, presses, command, during, after) => {
    const { fake, user } = open(status);
    fake.hold(command);
    for (const name of presses) {
      // Enabled once the status has loaded.
      await waitFor(() => expect(button(name).disabled).toBe(false));
      button(name).focus();
      await user.keyboard("{Enter}");
    }
    const dialog = screen.getByRole("dialog");
    // The focus moves once the page has changed (a mutation observer's turn).
    await waitFor(() => expect(document.activeElement).toBe(during ? button(during) : dialog));
    if (after === "移除模型" && command === "install_model") act(() => fake.release(command, present));
    else act(() => fake.fail(command, "磁盘空间不足。"));
    await waitFor(() => expect(document.activeElement).toBe(button(after)));
  });

  it("a refused cancel clears the mark and shows its message; the install goes on", async () => {
    const { fake, user } = open(absent);
    fake.hold("install_model").hold("cancel_audio");
    await user.click(await screen.findByRole("button", { name: "下载模型" }));
    await user.click(button("取消下载"));
    expect(button("正在取消").disabled).toBe(true);
    act(() => fake.fail("cancel_audio", "没有正在进行的音频任务。"));
    expect((await screen.findByRole("alert")).textContent).toBe("没有正在进行的音频任务。");
    expect(button("取消下载").disabled).toBe(false);
    expect(screen.getByRole("progressbar")).toBeTruthy();
    act(() => fake.release("install_model", present));
    await screen.findByText("已安装 · 176 MB");
  });

  it("removes after confirmation, shows no download bar meanwhile, and fails without losing the status", async () => {
    const { fake, onClose, onWorkingChange, user } = open(present);
    expect(await screen.findByText("已安装 · 176 MB")).toBeTruthy();
    await user.click(button("移除模型"));
    expect(screen.getByText("移除后需要重新下载才能转录，已保存的文章和音频不受影响。")).toBeTruthy();
    await user.click(button("取消"));
    expect(fake.callsOf("remove_model")).toEqual([]);

    fake.hold("remove_model");
    await user.click(button("移除模型"));
    await user.click(button("确认移除"));
    expect(fake.callsOf("remove_model")).toEqual([{ version: "x-asr-1" }]);
    expect(button("正在移除").disabled).toBe(true);
    expect(screen.queryByRole("progressbar")).toBeNull();
    await user.keyboard("{Escape}");
    expect(onClose).not.toHaveBeenCalled();
    expect(onWorkingChange.mock.calls).toEqual([[true]]);

    act(() => fake.fail("remove_model", "语音模型正在使用，请稍后再试。"));
    expect((await screen.findByRole("alert")).textContent).toBe("语音模型正在使用，请稍后再试。");
    // Still awaiting confirmation, the status as it was.
    expect(button("确认移除").disabled).toBe(false);
    expect(screen.getByText("已安装 · 176 MB")).toBeTruthy();
    expect(onWorkingChange.mock.calls).toEqual([[true], [false]]);

    await user.click(button("确认移除"));
    act(() => fake.release("remove_model", absent));
    await screen.findByText("下载 138 MB · 安装需 313 MB 可用空间");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText("移除后需要重新下载才能转录，已保存的文章和音频不受影响。")).toBeNull();
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a double click starts one install", async () => {
    const { fake, user } = open(absent);
    fake.hold("install_model");
    const download = await screen.findByRole("button", { name: "下载模型" });
    await user.dblClick(download);
    expect(fake.callsOf("install_model")).toHaveLength(1);
    act(() => fake.release("install_model", present));
    await screen.findByText("已安装 · 176 MB");
  });
});
