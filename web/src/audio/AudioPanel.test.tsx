import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Article, ModelStatus, Part, Source } from "../types";
import { installFakeShell } from "../test/fakeShell";
import type { FakeShell } from "../test/fakeShell";
import { handmade, makeArticle } from "../test/handmadeWorkspace";
import { AudioPanel, formatClock } from "./AudioPanel";

// The speech-model dialog is another view's; here it only has to show that it opened.
vi.mock("../model/ModelDialog", () => ({
  ModelDialog: () => <div role="dialog" aria-label="语音模型" />,
}));

const part = (id: string, durationMs: number, name = `${id}.opus`): Part => ({ id, name, startMs: 0, durationMs });
const status = (activeVersion: string | null): ModelStatus => ({
  version: "v1",
  activeVersion,
  installed: activeVersion !== null,
  downloadBytes: 1,
  installedBytes: 1,
  requiredBytes: 1,
});
const source = (id: string, fields: Partial<Source> = {}): Source => ({
  id,
  body: "",
  model: null,
  original: null,
  segments: [],
  createdAt: 1766300000000,
  ...fields,
});

function setup(article: Article, { parts = [] as Part[], sources = [] as Source[] } = {}) {
  const fake = installFakeShell();
  fake.on("list_audio", parts).on("list_sources", sources);
  fake.on("open_article", () => ({ ...article }));
  const { Harness, control } = handmade(article, (a, workspace) => <AudioPanel article={a} workspace={workspace} />);
  render(<Harness />);
  return { fake, control };
}

const loaded = async (fake: FakeShell) => {
  await waitFor(() => expect(fake.callsOf("list_sources")).toHaveLength(1));
  await act(async () => undefined);
};

afterEach(() => {
  vi.useRealTimers();
});

describe("formatClock", () => {
  it.each([
    [0, "00:00"],
    [999, "00:00"],
    [1000, "00:01"],
    [59_999, "00:59"],
    [60_000, "01:00"],
    [3_725_000, "62:05"],
    [6_000_000, "100:00"],
  ])("%i ms reads %s", (ms, text) => expect(formatClock(ms)).toBe(text));
});

describe("recorder", () => {
  it("runs the clock, freezes it while paused and keeps state when a pause fails", async () => {
    // Only the clock's own timer and Date: the page's other waits stay real.
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const user = userEvent.setup();
    const { fake, control } = setup(makeArticle(), { parts: [part("p1", 5000)], sources: [source("s1")] });
    fake.on("start_recording", null).on("set_recording_paused", null);
    await loaded(fake);
    expect(screen.getByRole("button", { name: "素材版本" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "开始录音" }));
    expect(control.mediaTask).toBe("正在录音");
    expect(screen.getByRole("status")?.textContent).toContain("录音中");
    // While recording only the recorder is offered (and the one status is the recorder's).
    expect(screen.queryByRole("button", { name: "导入音频" })).toBeNull();
    expect(screen.queryByRole("button", { name: "素材版本" })).toBeNull();
    expect(screen.queryByRole("button", { name: "本地转录" })).toBeNull();
    expect(screen.queryByRole("list")).toBeNull();

    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(screen.getByText("00:30")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "暂停录音" }));
    expect(fake.callsOf("set_recording_paused")).toEqual([{ id: "a1", paused: true }]);
    expect(screen.getByRole("status")?.textContent).toContain("已暂停");
    expect(document.querySelector(".recording")?.getAttribute("data-paused")).toBe("true");
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(screen.getByText("00:30")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "继续录音" }));
    await act(() => vi.advanceTimersByTimeAsync(25_000));
    expect(screen.getByText("00:55")).toBeTruthy();

    fake.on("set_recording_paused", () => Promise.reject("无法暂停录音。"));
    await user.click(screen.getByRole("button", { name: "暂停录音" }));
    expect(screen.getByTestId("workspace-error")?.textContent).toContain("无法暂停录音。");
    expect(screen.getByRole("status")?.textContent).toContain("录音中");
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(screen.getByText("01:00")).toBeTruthy();
  });

  it("stops once when the failure message arrives while the start is pending, without showing it", async () => {
    const { fake, control } = setup(makeArticle());
    fake.hold("start_recording").on("stop_recording", null);
    await loaded(fake);
    await userEvent.click(screen.getByRole("button", { name: "开始录音" }));
    expect(screen.getByRole("status")?.textContent).toContain("正在打开麦克风…");
    act(() => fake.send("start_recording", "failed", "没有可用的录音，请重新录制。"));
    expect(fake.callsOf("stop_recording")).toHaveLength(0);
    await act(async () => fake.release("start_recording", null));
    await waitFor(() => expect(control.mediaTask).toBe(""));
    expect(fake.callsOf("stop_recording")).toEqual([{ id: "a1" }]);
    expect(fake.names().slice(-3)).toEqual(["stop_recording", "open_article", "list_audio"]);
    expect(screen.queryByText(/没有可用的录音/)).toBeNull();
    expect(screen.getByRole("button", { name: "开始录音" })).toBeTruthy();
  });

  it("reads the parts again and clears the task when the stop fails", async () => {
    const { fake, control } = setup(makeArticle());
    fake.on("start_recording", null).on("stop_recording", () => Promise.reject("录音未能保存。"));
    await loaded(fake);
    await userEvent.click(screen.getByRole("button", { name: "开始录音" }));
    await userEvent.click(await screen.findByRole("button", { name: "停止录音" }));
    await waitFor(() => expect(control.mediaTask).toBe(""));
    expect(control.labels).toEqual(["正在录音", "正在保存录音", ""]);
    expect(fake.callsOf("list_audio")).toHaveLength(2);
    expect(screen.getByTestId("workspace-error")?.textContent).toContain("录音未能保存。");
  });

  it("after a failed start reads the audio state again, so a kept recording shows its banner", async () => {
    const article = makeArticle();
    const { fake, control } = setup(article);
    fake.on("start_recording", () => Promise.reject("无法打开麦克风。"));
    fake.on("open_article", { ...article, pendingRecording: "f1" });
    await loaded(fake);
    await userEvent.click(screen.getByRole("button", { name: "开始录音" }));
    await waitFor(() => expect(control.mediaTask).toBe(""));
    expect(fake.names().slice(-2)).toEqual(["open_article", "list_audio"]);
    expect(screen.getByTestId("workspace-error")?.textContent).toContain("无法打开麦克风。");
    expect(screen.getByText("上次录音中断")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "开始录音" })).toBeNull();
  });
});

describe("tasks", () => {
  it("starts one import for two rapid clicks and a refused task leaves the running label", async () => {
    const { fake, control } = setup(makeArticle(), { parts: [part("p1", 5000)] });
    fake.hold("import_audio");
    await loaded(fake);
    const button = screen.getByRole("button", { name: "导入音频" });
    const play = screen.getByRole("button", { name: "试听p1.opus" });
    // In one batch, before the page shows the first task: only the guard stops the others.
    act(() => {
      fireEvent.click(button);
      fireEvent.click(button);
      fireEvent.click(play);
    });
    expect(fake.callsOf("import_audio")).toHaveLength(1);
    expect(fake.callsOf("play_audio")).toHaveLength(0);
    expect(control.labels).toEqual(["正在导入"]);
    expect(screen.getByRole("status")?.textContent).toContain("正在导入");

    fake.on("list_audio", [part("p1", 5000), part("p2", 3000)]);
    await act(async () => fake.release("import_audio", true));
    await waitFor(() => expect(control.mediaTask).toBe(""));
    expect(fake.names().slice(-2)).toEqual(["open_article", "list_audio"]);
    expect(screen.getAllByRole("listitem")).toHaveLength(2);
  });

  it("plays a part with its position and stops it", async () => {
    const { fake, control } = setup(makeArticle(), { parts: [part("p1", 65_000)] });
    fake.hold("play_audio").on("cancel_audio", null);
    await loaded(fake);
    await userEvent.click(screen.getByRole("button", { name: "试听p1.opus" }));
    act(() => fake.send("play_audio", "progress", 12_500));
    expect(screen.getByRole("listitem")?.textContent).toContain("00:12 / 01:05");
    await userEvent.click(screen.getByRole("button", { name: "停止" }));
    expect(fake.callsOf("cancel_audio")).toHaveLength(1);
    await act(async () => fake.release("play_audio", null));
    await waitFor(() => expect(control.mediaTask).toBe(""));
    expect(screen.getByRole("listitem").textContent).toMatch(/^p1\.opus01:05$/);
  });
});

describe("recovery", () => {
  it("offers keeping only after the pieces of the pending folder were listed", async () => {
    const article = makeArticle({ pendingRecording: "f1" });
    const { fake, control } = setup(article);
    fake.on("recover_recording", [part("r1", 4000, "piece.opus")]);
    await loaded(fake);
    expect(screen.queryByRole("button", { name: "开始录音" })).toBeNull();
    expect(screen.queryByRole("button", { name: "保留录音" })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "恢复录音" }));
    expect(fake.callsOf("recover_recording")).toEqual([{ id: "a1", folder: "f1", action: "preview" }]);
    await screen.findByRole("button", { name: "保留录音" });
    expect(screen.getByRole("button", { name: "试听piece.opus" })).toBeTruthy();

    // Another pending folder: the pieces listed belong to the old one.
    act(() => control.setArticle({ ...control.article, pendingRecording: "f2" }));
    expect(screen.queryByRole("button", { name: "保留录音" })).toBeNull();
    act(() => control.setArticle({ ...control.article, pendingRecording: "f1" }));

    fake.on("open_article", { ...article, pendingRecording: null });
    fake.on("list_audio", [part("r1", 4000, "piece.opus")]);
    await userEvent.click(screen.getByRole("button", { name: "保留录音" }));
    await waitFor(() => expect(screen.queryByText("上次录音中断")).toBeNull());
    expect(fake.callsOf("recover_recording").at(-1)).toEqual({ id: "a1", folder: "f1", action: "keep" });
    expect(fake.names().slice(-2)).toEqual(["open_article", "list_audio"]);
    expect(control.labels).toEqual(["正在处理录音", "", "正在处理录音", ""]);
  });

  it("discards after confirmation and reads the article again", async () => {
    const article = makeArticle({ pendingRecording: "f1" });
    const { fake } = setup(article);
    fake.on("recover_recording", []).on("open_article", { ...article, pendingRecording: null });
    await loaded(fake);
    await userEvent.click(screen.getByRole("button", { name: "放弃恢复" }));
    const dialog = screen.getByRole("dialog", { name: "放弃恢复录音？" });
    expect(within(dialog).getByText("这次中断的录音将从本机永久删除，其他录音保持不变。")).toBeTruthy();
    await userEvent.click(within(dialog).getByRole("button", { name: "取消" }));
    expect(fake.callsOf("recover_recording")).toHaveLength(0);

    await userEvent.click(screen.getByRole("button", { name: "放弃恢复" }));
    await userEvent.click(screen.getByRole("button", { name: "删除这段录音" }));
    await waitFor(() => expect(screen.queryByText("上次录音中断")).toBeNull());
    expect(fake.callsOf("recover_recording")).toEqual([{ id: "a1", folder: "f1", action: "discard" }]);
    expect(fake.names().slice(-2)).toEqual(["open_article", "list_audio"]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "开始录音" })).toBeTruthy();
  });
});

describe("transcription", () => {
  const parts = [part("p1", 60_000)];

  it("opens the speech-model dialog when no model is active and transcribes nothing", async () => {
    const { fake, control } = setup(makeArticle(), { parts });
    fake.on("model_status", status(null));
    await loaded(fake);
    await userEvent.click(screen.getByRole("button", { name: "本地转录" }));
    await screen.findByRole("dialog", { name: "语音模型" });
    expect(fake.callsOf("transcribe")).toHaveLength(0);
    expect(control.mediaTask).toBe("");
  });

  it("stops before anything else when cancelled during the model check", async () => {
    const { fake, control } = setup(makeArticle(), { parts });
    fake.hold("model_status").on("cancel_audio", null);
    await loaded(fake);
    await userEvent.click(screen.getByRole("button", { name: "本地转录" }));
    await userEvent.click(screen.getByRole("button", { name: "取消" }));
    await act(async () => fake.release("model_status", status("v1")));
    await waitFor(() => expect(control.mediaTask).toBe(""));
    expect(fake.names().slice(2)).toEqual(["model_status", "cancel_audio"]);
  });

  it("takes the transcript at once for an empty, unchanged source", async () => {
    const article = makeArticle({ revision: 4 });
    const { fake, control } = setup(article, { parts });
    fake.on("model_status", status("v1")).hold("transcribe");
    fake.on("use_source", (args) => ({ ...article, source: "转录", sourceId: args.sourceId, revision: 5 }));
    await loaded(fake);
    await userEvent.click(screen.getByRole("button", { name: "本地转录" }));
    await waitFor(() => expect(fake.callsOf("transcribe")).toHaveLength(1));
    act(() => fake.send("transcribe", "progress", 30_000));
    const progress = screen.getByRole("progressbar", { name: "转录进度" });
    expect(progress.getAttribute("value")).toBe("30000");
    expect(progress.getAttribute("max")).toBe("60000");
    expect(screen.getByRole("status")?.textContent).toContain("00:30 / 01:00");

    fake.on("list_sources", [source("s1", { model: "v1", body: "转录" })]);
    await act(async () => fake.release("transcribe", "s1"));
    await waitFor(() => expect(control.displayed).toHaveLength(1));
    expect(fake.callsOf("use_source")).toEqual([{ id: "a1", revision: 4, sourceId: "s1" }]);
    expect(control.article.source).toBe("转录");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("lets the author choose when the source was typed into meanwhile", async () => {
    const article = makeArticle();
    const { fake, control } = setup(article, { parts });
    fake.on("model_status", status("v1")).hold("transcribe");
    await loaded(fake);
    await userEvent.click(screen.getByRole("button", { name: "本地转录" }));
    await waitFor(() => expect(fake.callsOf("transcribe")).toHaveLength(1));
    act(() => control.setArticle({ ...control.article, source: "手写", revision: 2 }));
    fake.on("list_sources", [source("s1", { model: "v1", segments: [{ startMs: 65_000, endMs: 70_000, text: "你好" }] })]);
    await act(async () => fake.release("transcribe", "s1"));
    const dialog = await screen.findByRole("dialog", { name: "素材版本" });
    expect(fake.callsOf("use_source")).toHaveLength(0);
    expect(within(dialog).getByText("01:05\u3000你好", { normalizer: (text) => text })).toBeTruthy();
    expect(control.mediaTask).toBe("");
  });
});

describe("source versions", () => {
  it("lists the entries and uses one with the current revision", async () => {
    const article = makeArticle({ source: "旧", sourceId: "s2" });
    const sources = [
      source("s1", { model: "v1", body: "甲乙", segments: [{ startMs: 0, endMs: 900, text: "甲" }, { startMs: 3_725_000, endMs: 3_726_000, text: "乙" }] }),
      source("s2", { body: "第一行\n第二行" }),
    ];
    const { fake, control } = setup(article, { sources });
    fake.on("use_source", (args) => ({ ...control.article, sourceId: args.sourceId, revision: 9 }));
    await loaded(fake);
    await userEvent.click(screen.getByRole("button", { name: "素材版本" }));
    const dialog = screen.getByRole("dialog", { name: "素材版本" });
    expect(within(dialog).getByText("选择后将保留当前素材的副本，文章正文不变。")).toBeTruthy();
    const entries = dialog.querySelectorAll("details");
    expect([...entries].map((d) => d.open)).toEqual([true, false]);
    expect(entries[0].querySelector("strong")?.textContent).toContain("本地转录");
    expect([...entries[0].querySelectorAll("p")].map((p) => p.textContent)).toEqual(["00:00\u3000甲", "62:05\u3000乙"]);
    expect(entries[1].querySelector("strong")?.textContent).toContain("文字素材");
    expect(entries[1].querySelector(".preserve")?.textContent).toBe("第一行\n第二行");

    act(() => control.setArticle({ ...control.article, revision: 7 }));
    await userEvent.click(within(dialog).getAllByRole("button", { name: "使用此版本" })[0]);
    await waitFor(() => expect(control.displayed).toHaveLength(1));
    expect(fake.callsOf("use_source")).toEqual([{ id: "a1", revision: 7, sourceId: "s1" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
