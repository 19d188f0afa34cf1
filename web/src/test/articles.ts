// Articles for tests, and a small in-memory stand-in for the core's article commands behind the
// fake shell: revisions are checked as the store checks them.
import { act } from "@testing-library/react";
import { vi } from "vitest";
import type { Article, ArticleSummary, DeletePreview } from "../types";
import type { FakeShell } from "./fakeShell";

export function makeArticle(id: string, fields: Partial<Article> = {}): Article {
  return {
    id,
    title: id,
    source: "",
    markdown: "",
    feedback: "",
    updatedAt: 1766300000000,
    revision: 1,
    questions: [],
    sourceId: null,
    draftId: null,
    pendingRecording: null,
    ...fields,
  };
}

export const summaryOf = (a: Article): ArticleSummary => ({
  id: a.id,
  title: a.title,
  updatedAt: a.updatedAt,
  pendingRecording: a.pendingRecording,
});

export const CONFLICT = "文章已在其他地方修改，请重新打开。";

// Answers the article commands from `articles` (kept newest first) and the audio panel's reads
// with nothing; a test overrides any of them with fake.on / fake.hold.
export function fakeCore(fake: FakeShell, articles: Article[]) {
  const store = new Map(articles.map((a) => [a.id, a]));
  let order = articles.map((a) => a.id);
  let made = 0;
  const bump = (a: Article) => {
    store.set(a.id, a);
    order = [a.id, ...order.filter((id) => id !== a.id)];
    return a;
  };
  const get = (id: string) => {
    const a = store.get(id);
    if (!a) throw "文章不存在。";
    return a;
  };
  fake
    .on("cleanup_audio", null)
    .on("list_articles", () => order.map((id) => summaryOf(get(id))))
    .on("open_article", ({ id }) => get(id))
    .on("create_article", () => bump(makeArticle(`new-${++made}`, { title: "" })))
    .on("save_article", ({ id, revision, fields }) => {
      const a = get(id);
      if (a.revision !== revision) throw CONFLICT;
      return bump({ ...a, ...fields, revision: revision + 1, updatedAt: a.updatedAt + 1 });
    })
    .on("save_copy", ({ fields }) => bump(makeArticle(`copy-${++made}`, { ...fields })))
    .on("prepare_delete", ({ id, revision }): DeletePreview => {
      const a = get(id);
      if (a.revision !== revision) throw CONFLICT;
      return {
        id, revision, pendingRecording: a.pendingRecording, audioCount: 2, sourceCount: 1, versionCount: 3,
        lastAudioId: null, lastSourceId: null, lastVersionId: null,
      };
    })
    .on("delete_article", ({ preview }) => {
      store.delete(preview.id);
      order = order.filter((id) => id !== preview.id);
      return null;
    })
    .on("export_markdown", () => true)
    .on("list_versions", [])
    .on("list_audio", [])
    .on("list_sources", []);
  return { store, get };
}

// Lets pending promise callbacks and due timers run.
export const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
