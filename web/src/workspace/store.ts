// The workspace's logic as a plain store: the open article and its autosave, the serial
// operation queue, the audio-task and model-request locks, and the rule for closing the window.
// Views read its state with useWorkspaceState; its methods are stable and read the newest
// state, also after an await.
import { useEffect, useState, useSyncExternalStore } from "react";
import { flushSync } from "react-dom";
import { articleApi, errorText, shell, voiceApi } from "../api";
import type { Article, DeletePreview, Fields, Preview } from "../types";
import type { Entry, MediaTask, Workspace, WorkspaceState } from "./actions";

export const AUTOSAVE_DELAY = 450;
export const CLOSE_DURING_AUDIO = "请先结束当前音频操作，再关闭窗口。";
// A draft or an extraction already sent to the paid service: closing would lose its answer.
export const CLOSE_DURING_MODEL = "请等待模型回复完成，再关闭窗口。";

const titleOf = (title: string) => title.trim() || "未命名文章";

type Operation = (article: Article | null) => unknown;

const initial: WorkspaceState = {
  article: null,
  list: [],
  saveStatus: "idle",
  error: "",
  saveError: "",
  cleanupError: "",
  notice: "",
  mediaTask: null,
  locked: true,
  preview: null,
  generating: new Set(),
  pending: false,
};

export class WorkspaceStore implements Workspace {
  #state = initial;
  #listeners = new Set<() => void>();
  // Edits not stored yet, and a count of edits so a save can tell whether the article changed
  // after its snapshot.
  #dirty = false;
  #edits = 0;
  #saving: Promise<void> | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  // The queue: its last operation, and how many are queued or running (locked while any is).
  #tail: Promise<void> = Promise.resolve();
  #queued = 0;
  #modelWorking = false;
  // Requests to the writing model whose answers are not stored yet.
  #modelRequests = 0;
  #loaded = false;

  get state(): WorkspaceState {
    return this.#state;
  }

  subscribe = (listener: () => void) => {
    this.#listeners.add(listener);
    return () => {
      this.#listeners.delete(listener);
    };
  };

  #set(change: Partial<WorkspaceState>) {
    const next = { ...this.#state, ...change };
    next.pending = next.article !== null && next.generating.has(next.article.id);
    this.#state = next;
    for (const listener of this.#listeners) listener();
  }

  #toFront(entry: Entry) {
    this.#set({ list: [entry, ...this.#state.list.filter((e) => e.id !== entry.id)] });
  }

  #open(article: Article | null) {
    this.#dirty = false;
    this.#set({ article });
  }

  // Opens a stored article and puts it first in the list.
  display = (article: Article) => {
    this.#open(article);
    this.#toFront(article);
    this.#set({ saveStatus: "saved" });
  };

  // ---- autosave ----

  #stopTimer() {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  async #waitForSave() {
    while (this.#saving) {
      try {
        await this.#saving;
      } catch {
        // its failure belongs to whoever started it
      }
    }
  }

  async #save(): Promise<void> {
    for (;;) {
      this.#stopTimer();
      if (this.#saving) {
        await this.#waitForSave();
        continue;
      }
      const snapshot = this.#state.article;
      if (!this.#dirty || !snapshot) return;
      const seen = this.#edits;
      this.#set({ saveStatus: "saving" });
      const run = (async () => {
        try {
          const saved = await articleApi.save(snapshot);
          const now = this.#state.article;
          if (now && now.id === snapshot.id) {
            if (this.#edits !== seen) {
              // Newer edits stay; the next save goes out with the revision this one produced.
              this.#set({ article: { ...now, revision: saved.revision } });
            } else {
              this.#dirty = false;
              this.#set({ article: now === snapshot || saved.revision >= now.revision ? saved : now });
            }
          }
          this.#toFront(saved);
          this.#set({ saveError: "" });
          if (!this.#dirty) this.#set({ saveStatus: "saved" });
        } catch (failure) {
          this.#set({ saveError: errorText(failure), saveStatus: "unsaved" });
          throw failure;
        } finally {
          this.#saving = null;
        }
      })();
      this.#saving = run;
      await run;
      return;
    }
  }

  edit = (fields: Partial<Fields>) => {
    const current = this.#state.article;
    if (!current) return;
    this.#dirty = true;
    this.#edits += 1;
    this.#set({ article: { ...current, ...fields }, saveStatus: "unsaved" });
    this.#stopTimer();
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#save().catch(() => {
        // shown as the save error
      });
    }, AUTOSAVE_DELAY);
  };

  // ---- the queue ----

  // Runs `step` after every operation queued before it, the page locked until the queue is empty.
  #enqueue(step: () => Promise<void>): Promise<void> {
    this.#queued += 1;
    if (!this.#state.locked) {
      // Read-only before anything else happens, not at React's next render.
      flushSync(() => this.#set({ locked: true }));
    }
    const next = this.#tail.then(async () => {
      this.#set({ locked: true, error: "" });
      try {
        await step();
      } catch (failure) {
        if (this.#dirty) this.#set({ saveError: errorText(failure) });
        else this.#set({ error: errorText(failure) });
      } finally {
        this.#queued -= 1;
        if (this.#queued === 0) this.#set({ locked: false });
      }
    });
    this.#tail = next;
    return next;
  }

  // Queues an operation; it runs with the newest open article after pending edits are stored,
  // and not at all when storing them fails.
  queue = (operation: Operation): Promise<void> =>
    this.#enqueue(async () => {
      await this.#save();
      await operation(this.#state.article);
    });

  // Stores pending edits again after a failed save.
  retrySave = () => this.queue(() => undefined);

  // The pending edits as a new article, for when they cannot be stored in the open one.
  saveCopy = () =>
    this.#enqueue(async () => {
      this.#stopTimer();
      await this.#waitForSave();
      const current = this.#state.article;
      if (!current || !this.#dirty) return;
      const copy = await articleApi.saveCopy(current);
      this.#dirty = false;
      this.#set({ saveError: "" });
      this.display(copy);
      this.#set({ notice: "文字已另存为副本。原文和录音未改动。" });
    });

  openArticle = (id: string) =>
    this.queue(async () => {
      this.#open(await articleApi.open(id));
      this.#set({ saveStatus: "idle" });
    });

  createArticle = () =>
    this.queue(async () => {
      const created = await articleApi.create();
      this.#toFront(created);
      this.#open(created);
      this.#set({ saveStatus: "idle" });
    });

  restore = (version: string) =>
    this.queue(async (current) => {
      if (!current) return;
      this.display(await articleApi.restore(current, version));
      this.#set({ notice: "已恢复为新版本。" });
    });

  exportMarkdown = () =>
    this.queue(async (current) => {
      if (!current) return;
      if (await articleApi.export(current)) this.#set({ notice: "已导出 Markdown 文件。" });
    });

  remove = (doomed: DeletePreview) =>
    this.queue(async (current) => {
      if (!current || current.id !== doomed.id) return;
      await articleApi.remove(doomed);
      await this.cleanup();
      this.#open(null);
      this.#set({ saveStatus: "idle" });
      await this.#load();
    });

  // The list and its first article appear together: a long list is then laid out once, not again
  // when the page unlocks a moment later.
  async #load() {
    const entries = await articleApi.list();
    try {
      if (entries.length > 0) this.#open(await articleApi.open(entries[0].id));
    } finally {
      this.#set({ list: entries });
    }
  }

  cleanup = async () => {
    try {
      await voiceApi.cleanup();
      this.#set({ cleanupError: "" });
    } catch (failure) {
      this.#set({ cleanupError: errorText(failure) });
    }
  };

  refreshMedia = async (id: string) => {
    const stored = await articleApi.open(id);
    const current = this.#state.article;
    if (current?.id !== id) return;
    // Only what recording and import change; the author's unsaved edits stay.
    const media = { updatedAt: stored.updatedAt, pendingRecording: stored.pendingRecording };
    const old = this.#state.list.find((e) => e.id === id);
    this.#set({ article: { ...current, ...media } });
    this.#toFront({ ...(old ?? stored), ...media });
  };

  // ---- drafts ----

  prepareDraft = () =>
    this.queue(async (current) => {
      if (!current) return;
      this.#set({ notice: "" });
      this.#set({ preview: await articleApi.preview(current) });
    });

  closePreview = () => this.#set({ preview: null });

  generate = async (confirmed: Preview) => {
    const id = confirmed.id;
    const answered = this.awaitModel();
    this.#set({ preview: null, generating: new Set(this.#state.generating).add(id) });
    try {
      const version = await articleApi.generate(confirmed);
      if (version === null) return;
      await this.queue(async () => {
        const applied = await articleApi.apply(id, version);
        if (applied === null) {
          this.#set({ notice: "已保留当前修改，新稿已存入历史版本。" });
        } else if (this.#state.article?.id === applied.id) {
          this.display(applied);
        } else {
          this.#toFront(applied);
          this.#set({ notice: `《${titleOf(applied.title)}》已改编完成。` });
        }
      });
    } catch (failure) {
      this.#set({ error: errorText(failure) });
    } finally {
      answered();
      const rest = new Set(this.#state.generating);
      rest.delete(id);
      this.#set({ generating: rest });
    }
  };

  // ---- messages ----

  showError = (text: string) => this.#set({ error: text });
  clearError = () => this.#set({ error: "" });
  clearNotice = () => this.#set({ notice: "" });

  // ---- what keeps the window open ----

  setMediaTask = (task: MediaTask | null) => this.#set({ mediaTask: task });

  // The speech-model dialog installs or removes the model: an audio task in the core.
  setModelWorking = (working: boolean) => {
    this.#modelWorking = working;
  };

  awaitModel = () => {
    this.#modelRequests += 1;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.#modelRequests -= 1;
    };
  };

  #closeRequested(destroy: () => unknown) {
    // The shell keeps the window while we listen; it closes only through destroy().
    if (this.#state.mediaTask !== null || this.#modelWorking) {
      this.showError(CLOSE_DURING_AUDIO);
      return;
    }
    if (this.#modelRequests > 0) {
      this.showError(CLOSE_DURING_MODEL);
      return;
    }
    void this.queue(destroy);
  }

  // Cleans up audio (unqueued) and loads the list once; listens for close requests until the
  // returned function is called, which also drops a pending autosave.
  start = () => {
    if (!this.#loaded) {
      this.#loaded = true;
      void this.cleanup();
      void this.queue(() => this.#load());
    }
    const window = shell()?.window;
    let unlisten: (() => void) | undefined;
    if (window) {
      try {
        unlisten = window.onCloseRequested(() => this.#closeRequested(() => window.destroy()));
      } catch (failure) {
        this.showError(errorText(failure));
      }
    }
    return () => {
      this.#stopTimer();
      unlisten?.();
    };
  };
}

// The store's state as of this render.
export function useWorkspaceState(workspace: Workspace): WorkspaceState {
  return useSyncExternalStore(workspace.subscribe, () => workspace.state);
}

// One store for the workspace's lifetime, started while it is shown.
export function useWorkspaceStore(): WorkspaceStore {
  const [store] = useState(() => new WorkspaceStore());
  useEffect(() => store.start(), [store]);
  return store;
}
