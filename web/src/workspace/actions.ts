// What the workspace controller gives every view of the workspace.
import type { Article, ArticleSummary, DeletePreview, Fields, Preview } from "../types";

export type SaveStatus = "" | "正在保存…" | "已保存" | "未保存";

export interface WorkspaceActions {
  article: Article | null;
  // The newest open article, for code that runs after an await.
  current(): Article | null;
  list: (ArticleSummary | Article)[];
  status: SaveStatus;
  error: string;
  setError(text: string): void;
  saveError: string;
  saveCopy(): Promise<void>;
  cleanup(): Promise<void>;
  cleanupError: string;
  notice: string;
  setNotice(text: string): void;
  mediaTask: string;
  // The label as of now, set synchronously; a task that would start while another runs reads it.
  mediaTaskNow(): string;
  setMediaTask(label: string): void;
  // The speech-model dialog installs or removes the model: an audio task in the core.
  setModelWorking(working: boolean): void;
  // A request to the writing model is out; the window stays until the returned function is called.
  awaitModel(): () => void;
  locked: boolean;
  edit(fields: Partial<Fields>): void;
  select(id?: string): Promise<void>;
  remove(preview: DeletePreview): Promise<void>;
  // Queues an operation; it runs with the newest open article after pending edits are stored.
  run(operation: (article: Article | null) => unknown, copy?: boolean): Promise<void>;
  display(article: Article): void;
  refreshMedia(id: string): Promise<void>;
  prepare(): Promise<void>;
  preview: Preview | null;
  setPreview(preview: Preview | null): void;
  pending: boolean;
  generate(preview: Preview): Promise<void>;
  restore(version: string): Promise<void>;
  exportText(): Promise<void>;
}
