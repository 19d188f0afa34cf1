// A hand-made `actions` object for views tested without the workspace controller: state kept in
// a small component, the queue strictly serial, refreshMedia through open_article as the
// controller does it.
import { useRef, useState } from "react";
import type { ReactNode } from "react";
import { articleApi } from "../api";
import type { Article } from "../types";
import type { WorkspaceActions } from "../workspace/actions";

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

export interface Control {
  article: Article;
  mediaTask: string;
  error: string;
  locked: boolean;
  displayed: Article[];
  // Every label set, in order.
  labels: string[];
  setArticle(next: Article): void;
  setMediaTask(label: string): void;
}

export function handmade(initial: Article, view: (article: Article, actions: WorkspaceActions) => ReactNode) {
  const control = {} as Control;
  control.displayed = [];
  control.labels = [];

  function Harness() {
    const [article, setArticleState] = useState(initial);
    const articleRef = useRef(article);
    const [mediaTask, setMediaTaskState] = useState("");
    const taskRef = useRef("");
    const [error, setErrorState] = useState("");
    const [locked, setLocked] = useState(false);
    const tail = useRef<Promise<void>>(Promise.resolve());

    const setArticle = (next: Article) => {
      articleRef.current = next;
      setArticleState(next);
    };
    const setMediaTask = (label: string) => {
      taskRef.current = label;
      control.labels.push(label);
      setMediaTaskState(label);
    };
    control.article = article;
    control.mediaTask = mediaTask;
    control.error = error;
    control.locked = locked;
    control.setArticle = setArticle;
    control.setMediaTask = setMediaTask;

    const actions: WorkspaceActions = {
      article,
      current: () => articleRef.current,
      list: [article],
      status: "",
      error,
      setError: setErrorState,
      saveError: "",
      saveCopy: async () => undefined,
      cleanup: async () => undefined,
      cleanupError: "",
      notice: "",
      setNotice: () => undefined,
      mediaTask,
      mediaTaskNow: () => taskRef.current,
      setMediaTask,
      setModelWorking: () => undefined,
      awaitModel: () => () => undefined,
      locked,
      edit: (fields) => setArticle({ ...articleRef.current, ...fields }),
      select: async () => undefined,
      remove: async () => undefined,
      run: (operation) => {
        const step = tail.current.then(async () => {
          setLocked(true);
          try {
            await operation(articleRef.current);
          } catch (e) {
            setErrorState(typeof e === "string" ? e : "操作未完成，请稍后重试。");
          } finally {
            setLocked(false);
          }
        });
        tail.current = step;
        return step;
      },
      display: (next) => {
        control.displayed.push(next);
        setArticle(next);
      },
      refreshMedia: async (id) => {
        const stored = await articleApi.open(id);
        if (articleRef.current.id === id)
          setArticle({ ...articleRef.current, pendingRecording: stored.pendingRecording, updatedAt: stored.updatedAt });
      },
      prepare: async () => undefined,
      preview: null,
      setPreview: () => undefined,
      pending: false,
      generate: async () => undefined,
      restore: async () => undefined,
      exportText: async () => undefined,
    };
    return (
      <>
        {view(article, actions)}
        <p data-testid="workspace-error">{error}</p>
      </>
    );
  }
  return { Harness, control };
}
