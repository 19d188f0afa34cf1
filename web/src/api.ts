// The client layer: every view reaches the core through these objects, one method per command.
// The command table below is the page's one copy of the core's table (src/commands/table.cpp):
// the argument types of every call are derived from it, the fake shell checks every call of the
// page's tests against it, and a test compares its names and keys with the core's.
import type {
  Article,
  ArticleSummary,
  Candidate,
  DeletePreview,
  Evidence,
  Fields,
  Library,
  ModelStatus,
  Part,
  Preference,
  Preview,
  Recovery,
  Settings,
  Source,
  StylePreview,
  Version,
} from "./types";
import { isDesktopShell, shell, type ChannelHandle, type Subscription } from "./shell";

export { isDesktopShell, shell, type ChannelHandle, type Shell, type ShellWindow, type Subscription } from "./shell";

// The JSON kinds of the arguments the core reads, each with its type on the page.
interface KindTypes {
  string: string;
  integer: number;
  boolean: boolean;
  channel: ChannelHandle;
  strings: string[];
  evidence: Evidence[];
  recovery: Recovery;
  fields: Fields;
  deletePreview: DeletePreview;
  preview: Preview;
  stylePreview: StylePreview;
  preference: Preference;
}
export type Kind = keyof KindTypes;

// A command's argument kinds by key; its answer type is carried by the type alone.
export interface Command<A extends Record<string, Kind> = Record<string, Kind>, R = unknown> {
  readonly args: A;
  readonly answer?: R;
}
const answers =
  <R>() =>
  <const A extends Record<string, Kind>>(args: A): Command<A, R> => ({ args });

export const COMMANDS = {
  cancel_audio: answers<null>()({}),
  list_articles: answers<ArticleSummary[]>()({}),
  open_article: answers<Article>()({ id: "string" }),
  create_article: answers<Article>()({}),
  save_article: answers<Article>()({ id: "string", revision: "integer", fields: "fields" }),
  save_copy: answers<Article>()({ fields: "fields" }),
  prepare_delete: answers<DeletePreview>()({ id: "string", revision: "integer" }),
  delete_article: answers<null>()({ preview: "deletePreview" }),
  list_sources: answers<Source[]>()({ id: "string" }),
  use_source: answers<Article>()({ id: "string", sourceId: "string", revision: "integer" }),
  start_recording: answers<null>()({ id: "string", failed: "channel" }),
  set_recording_paused: answers<null>()({ id: "string", paused: "boolean" }),
  stop_recording: answers<null>()({ id: "string" }),
  recover_recording: answers<Part[]>()({ id: "string", folder: "string", action: "recovery" }),
  list_versions: answers<Version[]>()({ id: "string" }),
  restore_version: answers<Article>()({ id: "string", version: "string", revision: "integer" }),
  apply_draft: answers<Article | null>()({ id: "string", version: "string" }),
  prepare_draft: answers<Preview>()({ id: "string", revision: "integer", examples: "evidence", omitted: "strings" }),
  generate_draft: answers<string | null>()({ preview: "preview" }),
  list_audio: answers<Part[]>()({ id: "string" }),
  cleanup_audio: answers<null>()({}),
  import_audio: answers<boolean>()({ id: "string" }),
  play_audio: answers<null>()({ id: "string", partId: "string", progress: "channel" }),
  transcribe: answers<string>()({ id: "string", progress: "channel" }),
  model_status: answers<ModelStatus>()({}),
  install_model: answers<ModelStatus>()({ version: "string", progress: "channel" }),
  remove_model: answers<ModelStatus>()({ version: "string" }),
  style_library: answers<Library>()({}),
  save_sample: answers<string>()({ title: "string", body: "string", origin: "string" }),
  remove_sample: answers<null>()({ id: "string" }),
  save_preference: answers<null>()({ preference: "preference" }),
  remove_preference: answers<null>()({ id: "string", revision: "integer" }),
  prepare_style: answers<StylePreview>()({ ids: "strings" }),
  extract_style: answers<Candidate[]>()({ preview: "stylePreview" }),
  read_settings: answers<Settings | null>()({}),
  save_settings: answers<null>()({ baseUrl: "string", model: "string", apiKey: "string" }),
  test_connection: answers<null>()({}),
  export_markdown: answers<boolean>()({ id: "string", revision: "integer" }),
} satisfies Record<string, Command>;

type Table = typeof COMMANDS;
export type CommandName = keyof Table;
export type Args<C extends CommandName> =
  Table[C] extends Command<infer A, unknown> ? { -readonly [K in keyof A]: KindTypes[A[K]] } : never;
export type Answer<C extends CommandName> = Table[C] extends Command<Record<string, Kind>, infer R> ? R : never;

export const PREVIEW_ONLY = "网页仅供预览，请在 Velto 桌面应用中配置。";
export const GENERIC_FAILURE = "操作未完成，请稍后重试。";

export function invoke<C extends CommandName>(name: C, args: Args<C>): Promise<Answer<C>> {
  const current = shell();
  if (!current) return Promise.reject(PREVIEW_ONLY);
  return current.invoke(name, args as Record<string, unknown>) as Promise<Answer<C>>;
}

export function channel<T>(onMessage: (message: T) => void): Subscription {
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

// A channel can only be made inside the shell; outside it the call fails like any other. The
// channel lives as long as the call: what the core sends after its answer is dropped.
const withChannel = async <T, R>(onMessage: (message: T) => void, call: (handle: ChannelHandle) => Promise<R>) => {
  if (!isDesktopShell()) throw PREVIEW_ONLY;
  const subscription = channel(onMessage);
  try {
    return await call(subscription.handle);
  } finally {
    subscription.release();
  }
};

// A recording's failure channel outlives its start: it is released when the recording's stop has
// answered, or when the next recording starts (the core records one article at a time).
let recordingFailure: Subscription | undefined;
const forgetRecordingFailure = () => {
  recordingFailure?.release();
  recordingFailure = undefined;
};

const startRecording = async (id: string, onFailed: (message: string) => void) => {
  if (!isDesktopShell()) throw PREVIEW_ONLY;
  forgetRecordingFailure();
  const failed = channel(onFailed);
  recordingFailure = failed;
  try {
    return await invoke("start_recording", { id, failed: failed.handle });
  } catch (error) {
    if (recordingFailure === failed) forgetRecordingFailure();
    throw error;
  }
};

export const voiceApi = {
  start: startRecording,
  pause: (id: string, paused: boolean) => invoke("set_recording_paused", { id, paused }),
  stop: (id: string) => invoke("stop_recording", { id }).finally(forgetRecordingFailure),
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
