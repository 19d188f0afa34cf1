// A hand-made workspace for views tested without the workspace store: one article, the queue
// strictly serial, refreshMedia through open_article as the store does it, and no autosave.
import type { ReactNode } from "react";
import { articleApi, errorText } from "../api";
import { MEDIA_TASK_TEXT } from "../audio/AudioPanel";
import type { Article } from "../types";
import type { MediaTask, Workspace, WorkspaceState } from "../workspace/actions";
import { useWorkspaceState } from "../workspace/store";

export function makeArticle(fields: Partial<Article> = {}): Article {
  return {
    id: "a1",
    title: "文章",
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

const nothing = async () => undefined;

class HandmadeWorkspace implements Workspace {
  state: WorkspaceState & { article: Article };
  readonly displayed: Article[] = [];
  // The text of every audio task set, in order ("" when it ends).
  readonly labels: string[] = [];
  #listeners = new Set<() => void>();
  #tail: Promise<void> = Promise.resolve();

  constructor(article: Article) {
    this.state = {
      article, list: [article], saveStatus: "idle", error: "", saveError: "", cleanupError: "", notice: "",
      mediaTask: null, locked: false, preview: null, generating: new Set(), pending: false,
    };
  }

  subscribe = (listener: () => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };

  set(change: Partial<WorkspaceState & { article: Article }>) {
    this.state = { ...this.state, ...change };
    for (const listener of this.#listeners) listener();
  }

  edit = (fields: Partial<Article>) => this.set({ article: { ...this.state.article, ...fields } });
  queue = (operation: (article: Article | null) => unknown) => {
    const step = this.#tail.then(async () => {
      this.set({ locked: true });
      try {
        await operation(this.state.article);
      } catch (e) {
        this.set({ error: errorText(e) });
      } finally {
        this.set({ locked: false });
      }
    });
    this.#tail = step;
    return step;
  };
  display = (next: Article) => {
    this.displayed.push(next);
    this.set({ article: next });
  };
  refreshMedia = async (id: string) => {
    const stored = await articleApi.open(id);
    const current = this.state.article;
    if (current.id === id) this.set({ article: { ...current, pendingRecording: stored.pendingRecording, updatedAt: stored.updatedAt } });
  };
  setMediaTask = (task: MediaTask | null) => {
    this.labels.push(task === null ? "" : MEDIA_TASK_TEXT[task]);
    this.set({ mediaTask: task });
  };
  showError = (text: string) => this.set({ error: text });
  clearError = () => this.set({ error: "" });
  clearNotice = () => this.set({ notice: "" });
  openArticle = nothing;
  createArticle = nothing;
  retrySave = nothing;
  saveCopy = nothing;
  remove = nothing;
  cleanup = nothing;
  prepareDraft = nothing;
  closePreview = () => undefined;
  generate = nothing;
  restore = nothing;
  exportMarkdown = nothing;
  setModelWorking = () => undefined;
  awaitModel = () => () => undefined;
}

export interface Control {
  readonly article: Article;
  // The running task's text, "" when none runs.
  readonly mediaTask: string;
  readonly displayed: Article[];
  readonly labels: string[];
  setArticle(next: Article): void;
}

export function handmade(initial: Article, view: (article: Article, workspace: Workspace) => ReactNode) {
  const workspace = new HandmadeWorkspace(initial);
  const control: Control = {
    get article() {
      return workspace.state.article;
    },
    get mediaTask() {
      const task = workspace.state.mediaTask;
      return task === null ? "" : MEDIA_TASK_TEXT[task];
    },
    displayed: workspace.displayed,
    labels: workspace.labels,
    setArticle: (next) => workspace.set({ article: next }),
  };

  function Harness() {
    const { article, error } = useWorkspaceState(workspace);
    return (
      <>
        {view(article as Article, workspace)}
        <p data-testid="workspace-error">{error}</p>
      </>
    );
  }
  return { Harness, control };
}
