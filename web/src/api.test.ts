import { describe, expect, it } from "vitest";
import { articleApi, errorText, PREVIEW_ONLY, styleApi, voiceApi } from "./api";
import { installFakeShell } from "./test/fakeShell";
import type { Article, DeletePreview, Preference, Preview, StylePreview } from "./types";

const article: Article = {
  id: "a1", title: " T ", source: "s", markdown: "m", feedback: "f", updatedAt: 1, revision: 7,
  questions: [], sourceId: null, draftId: null, pendingRecording: null,
};
const fields = { title: " T ", source: "s", markdown: "m", feedback: "f" };
const deletePreview: DeletePreview = {
  id: "a1", revision: 7, pendingRecording: null, audioCount: 1, sourceCount: 2, versionCount: 3,
  lastAudioId: null, lastSourceId: "s2", lastVersionId: null,
};
const preview: Preview = { id: "a1", revision: 7, baseUrl: "https://x/v1", model: "m", materials: "{}", examples: [], omitted: [] };
const stylePreview: StylePreview = { ids: ["s1"], baseUrl: "https://x/v1", model: "m", materials: "{}" };
const preference: Preference = { id: "", active: true, revision: 0, scenario: "", rule: "r", exception: "", evidence: [] };

describe("client layer", () => {
  it("sends exactly the table's keys for every method", async () => {
    const cases: [() => Promise<unknown>, string, Record<string, unknown>][] = [
      [() => articleApi.settings(), "read_settings", {}],
      [() => articleApi.saveSettings(" https://x/v1 ", "m", " k "), "save_settings", { baseUrl: " https://x/v1 ", model: "m", apiKey: " k " }],
      [() => articleApi.testConnection(), "test_connection", {}],
      [() => articleApi.create(), "create_article", {}],
      [() => articleApi.list(), "list_articles", {}],
      [() => articleApi.save(article), "save_article", { id: "a1", revision: 7, fields }],
      [() => articleApi.saveCopy(article), "save_copy", { fields }],
      [() => articleApi.prepareDelete(article), "prepare_delete", { id: "a1", revision: 7 }],
      [() => articleApi.remove(deletePreview), "delete_article", { preview: deletePreview }],
      [() => articleApi.preview(article), "prepare_draft", { id: "a1", revision: 7, examples: [], omitted: [] }],
      [() => articleApi.generate(preview), "generate_draft", { preview }],
      [() => articleApi.apply("a1", "v1"), "apply_draft", { id: "a1", version: "v1" }],
      [() => articleApi.versions("a1"), "list_versions", { id: "a1" }],
      [() => articleApi.restore(article, "v1"), "restore_version", { id: "a1", revision: 7, version: "v1" }],
      [() => articleApi.export(article), "export_markdown", { id: "a1", revision: 7 }],
      [() => articleApi.open("a1"), "open_article", { id: "a1" }],
      [() => styleApi.library(), "style_library", {}],
      [() => styleApi.add("t", "b", "o.md"), "save_sample", { title: "t", body: "b", origin: "o.md" }],
      [() => styleApi.remove("s1"), "remove_sample", { id: "s1" }],
      [() => styleApi.save(preference), "save_preference", { preference }],
      [() => styleApi.forget("p1", 2), "remove_preference", { id: "p1", revision: 2 }],
      [() => styleApi.preview(["s1", "s2"]), "prepare_style", { ids: ["s1", "s2"] }],
      [() => styleApi.extract(stylePreview), "extract_style", { preview: stylePreview }],
      [() => voiceApi.pause("a1", true), "set_recording_paused", { id: "a1", paused: true }],
      [() => voiceApi.stop("a1"), "stop_recording", { id: "a1" }],
      [() => voiceApi.recover("a1", "f", "keep"), "recover_recording", { id: "a1", folder: "f", action: "keep" }],
      [() => voiceApi.status(), "model_status", {}],
      [() => voiceApi.uninstall("v"), "remove_model", { version: "v" }],
      [() => voiceApi.cancel(), "cancel_audio", {}],
      [() => voiceApi.cleanup(), "cleanup_audio", {}],
      [() => voiceApi.import("a1"), "import_audio", { id: "a1" }],
      [() => voiceApi.parts("a1"), "list_audio", { id: "a1" }],
      [() => voiceApi.sources("a1"), "list_sources", { id: "a1" }],
      [() => voiceApi.use(article, "s1"), "use_source", { id: "a1", revision: 7, sourceId: "s1" }],
    ];
    for (const [call, name, args] of cases) {
      const shell = installFakeShell();
      shell.on(name as never, null as never);
      await call();
      expect(shell.calls, name).toEqual([{ name, args }]);
    }
  });

  it("passes a fresh channel for each streaming command and releases it once the call has answered", async () => {
    const shell = installFakeShell();
    const got: unknown[] = [];
    shell.on("start_recording", null).on("stop_recording", null).hold("install_model").on("play_audio", null);
    shell.hold("transcribe");
    await voiceApi.start("a1", (m) => got.push(m));
    shell.send("start_recording", "failed", "没有可用的录音，请重新录制。");
    const installing = voiceApi.install("v", (b) => got.push(b));
    shell.send("install_model", "progress", 4096);
    shell.release("install_model", null as never);
    await installing;
    await voiceApi.play("a1", "p1", (ms) => got.push(ms));
    const transcribing = voiceApi.transcribe("a1", (ms) => got.push(ms));
    shell.send("transcribe", "progress", 320);
    expect(shell.openChannels()).toBe(2);
    shell.release("transcribe", "s9");
    await transcribing;
    expect(got).toEqual(["没有可用的录音，请重新录制。", 4096, 320]);
    const handles = shell.calls.map((c) => Object.values(c.args).find((v) => typeof v === "object"));
    expect(new Set(handles.filter(Boolean).map((h) => JSON.stringify(h))).size).toBe(4);

    // The recording's failure channel lives until its stop has answered.
    expect(shell.openChannels()).toBe(1);
    expect(() => shell.send("install_model", "progress", 1)).toThrow(/no channel/);
    await voiceApi.stop("a1");
    expect(shell.openChannels()).toBe(0);
  });

  it("forgets a recording's failure channel when the start fails or the next recording starts", async () => {
    const shell = installFakeShell();
    shell.on("start_recording", () => Promise.reject("请先处理上次中断的录音。"));
    await expect(voiceApi.start("a1", () => {})).rejects.toBe("请先处理上次中断的录音。");
    expect(shell.openChannels()).toBe(0);
    shell.on("start_recording", null);
    await voiceApi.start("a1", () => {});
    await voiceApi.start("a2", () => {});
    expect(shell.openChannels()).toBe(1);
  });

  it("outside the desktop shell reads no settings and refuses to save", async () => {
    await expect(articleApi.settings()).resolves.toBeNull();
    await expect(articleApi.saveSettings("https://x/v1", "m", "k")).rejects.toBe(PREVIEW_ONLY);
  });

  it("shows a string failure as it is and anything else as the generic text", () => {
    const cases: [unknown, string][] = [
      ["写作偏好已在其他窗口更改。", "写作偏好已在其他窗口更改。"],
      [new Error("boom"), "操作未完成，请稍后重试。"],
      [{}, "操作未完成，请稍后重试。"],
      [undefined, "操作未完成，请稍后重试。"],
    ];
    for (const [error, text] of cases) expect(errorText(error)).toBe(text);
  });

  it("the fake refuses what the core would refuse", async () => {
    const shell = installFakeShell();
    shell.on("save_article", article);
    await expect(shell.invoke("save_article", { id: "a1", revision: 7.5, fields })).rejects.toThrow(/revision/);
    await expect(shell.invoke("save_article", { id: "a1", revision: 7 })).rejects.toThrow(/fields/);
    await expect(shell.invoke("prepare_draft", { id: "a1", revision: 1, examples: [] })).rejects.toThrow(/omitted/);
    expect(shell.violations).toHaveLength(3);
    shell.violations.length = 0;
  });
});
