// For page states the real window cannot reach here (no microphone, no speech model): the page
// in headless Chromium, over the test fake of the page-side interface with a small core.
import { installFakeShell } from "../src/test/fakeShell";
import type { Article, Part, Source } from "../src/types";

const article: Article = {
  id: "5b0c3f0e-9d7a-4c21-8f7e-2a61c4d0b9a1",
  title: "沿河骑行",
  source: "我想写一篇关于城市骑行的短文。早上七点出门，沿河骑到公司大概二十分钟，比地铁慢一点，但一路能看到河面的雾。",
  markdown: "",
  feedback: "",
  updatedAt: Date.UTC(2026, 11, 26, 8, 30),
  revision: 1,
  questions: [],
  sourceId: "s1",
  draftId: null,
  pendingRecording: location.hash === "#recovery" ? "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d" : null,
};
const parts: Part[] = [
  { id: "p1", name: "录音 1", startMs: 0, durationMs: 65_000 },
  { id: "p2", name: "录音 2", startMs: 0, durationMs: 3_725_000 },
  { id: "p3", name: "河边.m4a", startMs: 0, durationMs: 42_000 },
];
const sources: Source[] = [
  { id: "s1", body: article.source, model: "v1", original: null, segments: [], createdAt: article.updatedAt },
];

export const fake = installFakeShell();
fake
  .on("read_settings", { baseUrl: "https://api.example.com/v1", model: "gpt-4.1", hasKey: true })
  .on("cleanup_audio", null)
  .on("list_articles", [{ id: article.id, title: article.title, updatedAt: article.updatedAt, pendingRecording: null }])
  .on("open_article", article)
  .on("save_article", (args) => ({ ...article, ...args.fields, revision: args.revision + 1 }))
  .on("list_versions", [])
  .on("list_audio", parts)
  .on("list_sources", sources)
  .on("start_recording", null)
  .on("set_recording_paused", null)
  .on("model_status", { version: "v1", activeVersion: "v1", installed: true, downloadBytes: 0, installedBytes: 0, requiredBytes: 0 })
  .on("cancel_audio", null)
  .on("recover_recording", [
    { id: "r1", name: "中断的录音 1", startMs: 0, durationMs: 95_000 },
    { id: "r2", name: "中断的录音 2", startMs: 95_000, durationMs: 12_000 },
  ])
  .on("prepare_draft", (args) => ({
    id: args.id,
    revision: args.revision,
    baseUrl: "https://api.example.com/v1",
    model: "gpt-4.1",
    materials: JSON.stringify({
      preferences: args.omitted.includes("f1") ? undefined : [{ exception: "", rule: "多写具体的时间和地点", scenario: "游记" }],
      revised: false,
      source: article.source,
    }),
    examples: args.examples,
    omitted: args.omitted,
  }))
  .on("style_library", {
    samples: [
      {
        id: "m1",
        title: "秋天的早市",
        origin: "",
        body: "",
        paragraphs: ["六点的早市已经很热闹，卖豆腐的摊子前排着七八个人。", "我买了两斤橘子，摊主多塞给我一个，说是今年最后一批。"],
      },
    ],
    preferences: [
      { id: "f1", active: true, revision: 1, scenario: "游记", rule: "多写具体的时间和地点", exception: "", evidence: [] },
    ],
  })
  .hold("transcribe");
