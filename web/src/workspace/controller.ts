// The workspace's logic: the open article and its autosave, the serial operation queue, and
// the rule for closing the window. Every view of the workspace receives the result as `actions`.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { articleApi, errorText, shell, voiceApi } from "../api";
import type { Article, ArticleSummary, DeletePreview, Fields, Preview } from "../types";
import type { SaveStatus, WorkspaceActions } from "./actions";

export const AUTOSAVE_DELAY = 450;
export const CLOSE_DURING_AUDIO = "请先结束当前音频操作，再关闭窗口。";
// A draft or an extraction already sent to the paid service: closing would lose its answer.
export const CLOSE_DURING_MODEL = "请等待模型回复完成，再关闭窗口。";

type Entry = ArticleSummary | Article;

const titleOf = (title: string) => title.trim() || "未命名文章";

export function useWorkspaceController(): WorkspaceActions {
  const [article, setArticleState] = useState<Article | null>(null);
  const [list, setList] = useState<Entry[]>([]);
  const [status, setStatus] = useState<SaveStatus>("");
  const [error, setError] = useState("");
  const [saveError, setSaveError] = useState("");
  const [cleanupError, setCleanupError] = useState("");
  const [notice, setNotice] = useState("");
  const [mediaTask, setMediaTaskState] = useState("");
  const [locked, setLocked] = useState(true);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [inFlight, setInFlight] = useState<ReadonlySet<string>>(new Set());

  // The newest values, for code that runs after an await and for the close handler.
  const articleRef = useRef<Article | null>(null);
  const dirty = useRef(false);
  // Counts edits, so a save can tell whether the article changed after its snapshot.
  const edits = useRef(0);
  const saving = useRef<Promise<void> | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const tail = useRef<Promise<void>>(Promise.resolve());
  // Queued or running operations; the page is locked while any is left.
  const queued = useRef(0);
  const lockedNow = useRef(true);
  const mediaTaskRef = useRef("");
  const modelWorking = useRef(false);
  // Requests to the writing model whose answers are not stored yet.
  const modelRequests = useRef(0);

  const setArticle = useCallback((next: Article | null) => {
    articleRef.current = next;
    setArticleState(next);
  }, []);

  const toFront = useCallback((entry: Entry) => {
    setList((current) => [entry, ...current.filter((e) => e.id !== entry.id)]);
  }, []);

  const open = useCallback(
    (next: Article | null) => {
      dirty.current = false;
      setArticle(next);
    },
    [setArticle],
  );

  const stopTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };

  const waitForSave = async () => {
    while (saving.current) {
      try {
        await saving.current;
      } catch {
        // its failure belongs to whoever started it
      }
    }
  };

  const save = useCallback(async (): Promise<void> => {
    for (;;) {
      stopTimer();
      if (saving.current) {
        await waitForSave();
        continue;
      }
      const snapshot = articleRef.current;
      if (!dirty.current || !snapshot) return;
      const seen = edits.current;
      setStatus("正在保存…");
      const run = (async () => {
        try {
          const saved = await articleApi.save(snapshot);
          const now = articleRef.current;
          if (now && now.id === snapshot.id) {
            if (edits.current !== seen) {
              // Newer edits stay; the next save goes out with the revision this one produced.
              setArticle({ ...now, revision: saved.revision });
            } else {
              dirty.current = false;
              setArticle(now === snapshot || saved.revision >= now.revision ? saved : now);
            }
          }
          toFront(saved);
          setSaveError("");
          if (!dirty.current) setStatus("已保存");
        } catch (failure) {
          setSaveError(errorText(failure));
          setStatus("未保存");
          throw failure;
        } finally {
          saving.current = null;
        }
      })();
      saving.current = run;
      await run;
      return;
    }
  }, [setArticle, toFront]);

  const autosave = useCallback(() => {
    stopTimer();
    timer.current = setTimeout(() => {
      timer.current = null;
      save().catch(() => {
        // shown as the save error
      });
    }, AUTOSAVE_DELAY);
  }, [save]);

  const edit = useCallback(
    (fields: Partial<Fields>) => {
      const current = articleRef.current;
      if (!current) return;
      dirty.current = true;
      edits.current += 1;
      setArticle({ ...current, ...fields });
      setStatus("未保存");
      autosave();
    },
    [autosave, setArticle],
  );

  const lock = () => {
    if (lockedNow.current) return;
    lockedNow.current = true;
    // Read-only before anything else happens, not at React's next render.
    flushSync(() => setLocked(true));
  };

  const run = useCallback(
    (operation: (article: Article | null) => unknown, copy = false): Promise<void> => {
      queued.current += 1;
      lock();
      const step = async () => {
        lockedNow.current = true;
        setLocked(true);
        setError("");
        try {
          if (copy) {
            stopTimer();
            await waitForSave();
            if (!dirty.current) return;
          } else {
            await save();
          }
          await operation(articleRef.current);
        } catch (failure) {
          if (dirty.current) setSaveError(errorText(failure));
          else setError(errorText(failure));
        } finally {
          queued.current -= 1;
          if (queued.current === 0) {
            lockedNow.current = false;
            setLocked(false);
          }
        }
      };
      const next = tail.current.then(step);
      tail.current = next;
      return next;
    },
    [save],
  );

  const display = useCallback(
    (next: Article) => {
      open(next);
      toFront(next);
      setStatus("已保存");
    },
    [open, toFront],
  );

  const select = useCallback(
    (id?: string) =>
      run(async () => {
        const next = id === undefined ? await articleApi.create() : await articleApi.open(id);
        if (id === undefined) toFront(next);
        open(next);
        setStatus("");
      }),
    [run, open, toFront],
  );

  const saveCopy = useCallback(
    () =>
      run(async (current) => {
        if (!current || !dirty.current) return;
        const copy = await articleApi.saveCopy(current);
        dirty.current = false;
        setSaveError("");
        display(copy);
        setNotice("文字已另存为副本。原文和录音未改动。");
      }, true),
    [run, display],
  );

  const prepare = useCallback(
    () =>
      run(async (current) => {
        if (!current) return;
        setNotice("");
        setPreview(await articleApi.preview(current));
      }),
    [run],
  );

  const awaitModel = useCallback(() => {
    modelRequests.current += 1;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      modelRequests.current -= 1;
    };
  }, []);

  const generate = useCallback(
    async (confirmed: Preview) => {
      const id = confirmed.id;
      const answered = awaitModel();
      setPreview(null);
      setInFlight((ids) => new Set(ids).add(id));
      try {
        const version = await articleApi.generate(confirmed);
        if (version === null) return;
        await run(async () => {
          const applied = await articleApi.apply(id, version);
          if (applied === null) {
            setNotice("已保留当前修改，新稿已存入历史版本。");
          } else if (articleRef.current?.id === applied.id) {
            display(applied);
          } else {
            toFront(applied);
            setNotice(`《${titleOf(applied.title)}》已改编完成。`);
          }
        });
      } catch (failure) {
        setError(errorText(failure));
      } finally {
        answered();
        setInFlight((ids) => {
          const rest = new Set(ids);
          rest.delete(id);
          return rest;
        });
      }
    },
    [run, display, toFront, awaitModel],
  );

  const restore = useCallback(
    (version: string) =>
      run(async (current) => {
        if (!current) return;
        display(await articleApi.restore(current, version));
        setNotice("已恢复为新版本。");
      }),
    [run, display],
  );

  const exportText = useCallback(
    () =>
      run(async (current) => {
        if (!current) return;
        if (await articleApi.export(current)) setNotice("已导出 Markdown 文件。");
      }),
    [run],
  );

  const cleanup = useCallback(async () => {
    try {
      await voiceApi.cleanup();
      setCleanupError("");
    } catch (failure) {
      setCleanupError(errorText(failure));
    }
  }, []);

  const refreshMedia = useCallback(
    async (id: string) => {
      const stored = await articleApi.open(id);
      const current = articleRef.current;
      if (current?.id !== id) return;
      // Only what recording and import change; the author's unsaved edits stay.
      setArticle({ ...current, updatedAt: stored.updatedAt, pendingRecording: stored.pendingRecording });
      setList((entries) => {
        const old = entries.find((e) => e.id === id);
        const entry = { ...(old ?? stored), updatedAt: stored.updatedAt, pendingRecording: stored.pendingRecording };
        return [entry, ...entries.filter((e) => e.id !== id)];
      });
    },
    [setArticle],
  );

  // The list and its first article appear together: a long list is then laid out once, not again
  // when the page unlocks a moment later.
  const load = useCallback(async () => {
    const entries = await articleApi.list();
    try {
      if (entries.length > 0) open(await articleApi.open(entries[0].id));
    } finally {
      setList(entries);
    }
  }, [open]);

  const remove = useCallback(
    (doomed: DeletePreview) =>
      run(async (current) => {
        if (!current || current.id !== doomed.id) return;
        await articleApi.remove(doomed);
        await cleanup();
        open(null);
        setStatus("");
        await load();
      }),
    [run, cleanup, open, load],
  );

  const setMediaTask = useCallback((label: string) => {
    mediaTaskRef.current = label;
    setMediaTaskState(label);
  }, []);

  const setModelWorking = useCallback((working: boolean) => {
    modelWorking.current = working;
  }, []);

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void cleanup();
    void run(load);
  }, [cleanup, run, load]);

  useEffect(() => {
    const window = shell()?.window;
    if (!window) return;
    let unlisten: (() => void) | undefined;
    try {
      unlisten = window.onCloseRequested(() => {
        // The shell keeps the window while we listen; it closes only through destroy().
        if (mediaTaskRef.current || modelWorking.current) {
          setError(CLOSE_DURING_AUDIO);
          return;
        }
        if (modelRequests.current > 0) {
          setError(CLOSE_DURING_MODEL);
          return;
        }
        void run(() => window.destroy());
      });
    } catch (failure) {
      setError(errorText(failure));
    }
    return () => {
      stopTimer();
      unlisten?.();
    };
  }, [run]);

  const pending = article !== null && inFlight.has(article.id);

  return useMemo<WorkspaceActions>(
    () => ({
      article,
      current: () => articleRef.current,
      list,
      status,
      error,
      setError,
      saveError,
      saveCopy,
      cleanup,
      cleanupError,
      notice,
      setNotice,
      mediaTask,
      mediaTaskNow: () => mediaTaskRef.current,
      setMediaTask,
      setModelWorking,
      awaitModel,
      locked,
      edit,
      select,
      remove,
      run,
      display,
      refreshMedia,
      prepare,
      preview,
      setPreview,
      pending,
      generate,
      restore,
      exportText,
    }),
    [
      article, list, status, error, saveError, saveCopy, cleanup, cleanupError, notice, mediaTask, setMediaTask,
      setModelWorking, awaitModel, locked, edit, select, remove, run, display, refreshMedia, prepare, preview, pending, generate,
      restore, exportText,
    ],
  );
}
