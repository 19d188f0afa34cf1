// Audio panel states the real window cannot reach here (a recording needs a microphone, a
// transcription the speech model, recovered pieces real files): the whole page over the fake
// shell with a small core.
import type { ReactNode } from "react";
import { AppRoot } from "../../App";
import type { Article, Part, Source } from "../../types";
import { installFakeShell } from "../fakeShell";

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
  pendingRecording: null,
};
const parts: Part[] = [
  { id: "p1", name: "录音 1", startMs: 0, durationMs: 65_000 },
  { id: "p2", name: "录音 2", startMs: 0, durationMs: 3_725_000 },
  { id: "p3", name: "河边.m4a", startMs: 0, durationMs: 42_000 },
];
const sources: Source[] = [
  { id: "s1", body: article.source, model: "v1", original: null, segments: [], createdAt: article.updatedAt },
];

function core(pendingRecording: string | null = null) {
  const fake = installFakeShell();
  const open = { ...article, pendingRecording };
  fake
    .on("read_settings", { baseUrl: "https://api.example.com/v1", model: "gpt-4.1", hasKey: true })
    .on("cleanup_audio", null)
    .on("list_articles", [{ id: open.id, title: open.title, updatedAt: open.updatedAt, pendingRecording }])
    .on("open_article", open)
    .on("list_versions", [])
    .on("list_audio", parts)
    .on("list_sources", sources)
    .on("start_recording", null)
    .on("set_recording_paused", null)
    .on("model_status", { version: "v1", activeVersion: "v1", installed: true, downloadBytes: 0, installedBytes: 0, requiredBytes: 0 })
    .on("recover_recording", [
      { id: "r1", name: "中断的录音 1", startMs: 0, durationMs: 95_000 },
      { id: "r2", name: "中断的录音 2", startMs: 95_000, durationMs: 12_000 },
    ])
    .hold("transcribe");
  return fake;
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function button(name: string): Promise<HTMLButtonElement> {
  for (let i = 0; i < 400; i++) {
    const found = [...document.querySelectorAll("button")].find(
      (b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name && !b.disabled,
    );
    if (found) return found;
    await wait(25);
  }
  throw new Error(`no button ${name}`);
}

// The recorder's clock reads Date.now(): move it on instead of waiting a minute.
function later(ms: number) {
  const now = Date.now.bind(Date);
  Date.now = () => now() + ms;
}

export function audioStates(render: (node: ReactNode) => void): Record<string, () => Promise<void>> {
  return {
    "audio-recording": async () => {
      core();
      render(<AppRoot />);
      (await button("开始录音")).click();
      await button("暂停录音");
      later(83_000);
      await wait(600);
    },
    "audio-paused": async () => {
      core();
      render(<AppRoot />);
      (await button("开始录音")).click();
      await button("暂停录音");
      later(47_000);
      await wait(400);
      (await button("暂停录音")).click();
      await button("继续录音");
    },
    "audio-recovered": async () => {
      core("7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d");
      render(<AppRoot />);
      (await button("恢复录音")).click();
      await button("保留录音");
    },
    "audio-transcribing": async () => {
      const fake = core();
      render(<AppRoot />);
      (await button("本地转录")).click();
      await button("取消");
      fake.send("transcribe", "progress", 1_492_000);
      // The bar's width moves in 0.2 s.
      await wait(600);
    },
  };
}
