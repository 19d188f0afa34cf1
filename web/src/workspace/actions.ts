// What the workspace store gives every view of the workspace: its state, and the operations.
// The texts shown for the status values live beside the views that show them.
import type { Article, ArticleSummary, DeletePreview, Fields, Preview } from "../types";

export type Entry = ArticleSummary | Article;

export type SaveStatus = "idle" | "saving" | "saved" | "unsaved";

// The one audio task that may run at a time (the core allows one).
export type MediaTask = "recording" | "savingRecording" | "importing" | "transcribing" | "playing" | "recovering";

export interface WorkspaceState {
  article: Article | null;
  list: Entry[];
  saveStatus: SaveStatus;
  error: string;
  saveError: string;
  cleanupError: string;
  notice: string;
  mediaTask: MediaTask | null;
  // Fields read-only and actions disabled while the queue holds an operation.
  locked: boolean;
  // The consent dialog's materials while it is open.
  preview: Preview | null;
  // Articles whose draft is being generated; `pending` is true for the open one.
  generating: ReadonlySet<string>;
  pending: boolean;
}

export interface Workspace {
  // The newest state, set synchronously: code after an await and a task that would start while
  // another runs read it here.
  readonly state: WorkspaceState;
  subscribe(listener: () => void): () => void;
  edit(fields: Partial<Fields>): void;
  openArticle(id: string): Promise<void>;
  createArticle(): Promise<void>;
  // Queues an operation; it runs with the newest open article after pending edits are stored.
  queue(operation: (article: Article | null) => unknown): Promise<void>;
  retrySave(): Promise<void>;
  saveCopy(): Promise<void>;
  display(article: Article): void;
  refreshMedia(id: string): Promise<void>;
  remove(preview: DeletePreview): Promise<void>;
  cleanup(): Promise<void>;
  prepareDraft(): Promise<void>;
  closePreview(): void;
  generate(preview: Preview): Promise<void>;
  restore(version: string): Promise<void>;
  exportMarkdown(): Promise<void>;
  showError(text: string): void;
  clearError(): void;
  clearNotice(): void;
  setMediaTask(task: MediaTask | null): void;
  // The speech-model dialog installs or removes the model: an audio task in the core.
  setModelWorking(working: boolean): void;
  // A request to the writing model is out; the window stays until the returned function is called.
  awaitModel(): () => void;
}
