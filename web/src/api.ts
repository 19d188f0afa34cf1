// The client layer: every view reaches the core through these three objects, one method per
// command. The desktop shell's page-side interface is set before the page's own scripts run;
// outside the shell (a plain browser preview) it is absent.
import type { Answer, Args, ChannelHandle, CommandName } from "./commands";
import type { Article, DeletePreview, Evidence, Preference, Preview, Recovery, StylePreview } from "./types";

export type { ChannelHandle } from "./commands";

export interface ShellWindow {
  readonly label: string;
  // While a listener is registered the close button and the quit item only call it; the page
  // then closes the window itself with destroy().
  onCloseRequested(listener: () => void): () => void;
  destroy(): Promise<void>;
}

export interface Shell {
  // Resolves with the command's result or rejects with its message string.
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  // A handle to pass as a command argument; its messages reach onMessage in order.
  channel(onMessage: (message: unknown) => void): ChannelHandle;
  readonly window: ShellWindow;
}

declare global {
  // eslint-disable-next-line no-var
  var __VELTO_SHELL__: Shell | undefined;
}

export const shell = (): Shell | undefined => globalThis.__VELTO_SHELL__;

export const isDesktopShell = (): boolean => shell() !== undefined;

export const PREVIEW_ONLY = "网页仅供预览，请在 Velto 桌面应用中配置。";
export const GENERIC_FAILURE = "操作未完成，请稍后重试。";

export function invoke<C extends CommandName>(name: C, args: Args<C>): Promise<Answer<C>> {
  const current = shell();
  if (!current) return Promise.reject(PREVIEW_ONLY);
  return current.invoke(name, args as Record<string, unknown>) as Promise<Answer<C>>;
}

export function channel<T>(onMessage: (message: T) => void): ChannelHandle {
  const current = shell();
  if (!current) throw new Error("no desktop shell");
  return current.channel((message) => onMessage(message as T));
}

// A failure that is a string is shown as it is; anything else gets the generic text.
export function errorText(error: unknown): string {
  return typeof error === "string" ? error : GENERIC_FAILURE;
}

const none = {} as Record<string, never>;
const fieldsOf = (a: Article) => ({ title: a.title, source: a.source, markdown: a.markdown, feedback: a.feedback });

export const articleApi = {
  settings: () => (isDesktopShell() ? invoke("read_settings", none) : Promise.resolve(null)),
  saveSettings: (baseUrl: string, model: string, apiKey: string) =>
    isDesktopShell() ? invoke("save_settings", { baseUrl, model, apiKey }) : Promise.reject(PREVIEW_ONLY),
  testConnection: () => invoke("test_connection", none),
  create: () => invoke("create_article", none),
  list: () => invoke("list_articles", none),
  save: (article: Article) =>
    invoke("save_article", { id: article.id, revision: article.revision, fields: fieldsOf(article) }),
  saveCopy: (article: Article) => invoke("save_copy", { fields: fieldsOf(article) }),
  prepareDelete: (article: Article) => invoke("prepare_delete", { id: article.id, revision: article.revision }),
  remove: (preview: DeletePreview) => invoke("delete_article", { preview }),
  preview: (article: Pick<Article, "id" | "revision">, examples: Evidence[] = [], omitted: string[] = []) =>
    invoke("prepare_draft", { id: article.id, revision: article.revision, examples, omitted }),
  generate: (preview: Preview) => invoke("generate_draft", { preview }),
  apply: (id: string, version: string) => invoke("apply_draft", { id, version }),
  versions: (id: string) => invoke("list_versions", { id }),
  restore: (article: Article, version: string) =>
    invoke("restore_version", { id: article.id, revision: article.revision, version }),
  export: (article: Article) => invoke("export_markdown", { id: article.id, revision: article.revision }),
  open: (id: string) => invoke("open_article", { id }),
};

export const styleApi = {
  library: () => invoke("style_library", none),
  add: (title: string, body: string, origin: string) => invoke("save_sample", { title, body, origin }),
  remove: (id: string) => invoke("remove_sample", { id }),
  save: (preference: Preference) => invoke("save_preference", { preference }),
  forget: (id: string, revision: number) => invoke("remove_preference", { id, revision }),
  preview: (ids: string[]) => invoke("prepare_style", { ids }),
  extract: (preview: StylePreview) => invoke("extract_style", { preview }),
};

// A channel can only be made inside the shell; outside it the call fails like any other.
const withChannel = <T, R>(onMessage: (message: T) => void, call: (handle: ChannelHandle) => Promise<R>) => {
  if (!isDesktopShell()) return Promise.reject(PREVIEW_ONLY);
  return call(channel(onMessage));
};

export const voiceApi = {
  start: (id: string, onFailed: (message: string) => void) =>
    withChannel(onFailed, (failed) => invoke("start_recording", { id, failed })),
  pause: (id: string, paused: boolean) => invoke("set_recording_paused", { id, paused }),
  stop: (id: string) => invoke("stop_recording", { id }),
  recover: (id: string, folder: string, action: Recovery) => invoke("recover_recording", { id, folder, action }),
  status: () => invoke("model_status", none),
  install: (version: string, onProgress: (bytes: number) => void) =>
    withChannel(onProgress, (progress) => invoke("install_model", { version, progress })),
  uninstall: (version: string) => invoke("remove_model", { version }),
  cancel: () => invoke("cancel_audio", none),
  cleanup: () => invoke("cleanup_audio", none),
  import: (id: string) => invoke("import_audio", { id }),
  parts: (id: string) => invoke("list_audio", { id }),
  play: (id: string, partId: string, onProgress: (ms: number) => void) =>
    withChannel(onProgress, (progress) => invoke("play_audio", { id, partId, progress })),
  transcribe: (id: string, onProgress: (ms: number) => void) =>
    withChannel(onProgress, (progress) => invoke("transcribe", { id, progress })),
  sources: (id: string) => invoke("list_sources", { id }),
  use: (article: Pick<Article, "id" | "revision">, sourceId: string) =>
    invoke("use_source", { id: article.id, revision: article.revision, sourceId }),
};
