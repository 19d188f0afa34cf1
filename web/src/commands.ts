// The one typed map of the core's commands: name -> arguments -> result.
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

export interface ChannelHandle {
  readonly __channel: number;
}

type None = Record<string, never>;

export interface Commands {
  list_articles: [None, ArticleSummary[]];
  open_article: [{ id: string }, Article];
  create_article: [None, Article];
  save_article: [{ id: string; revision: number; fields: Fields }, Article];
  save_copy: [{ fields: Fields }, Article];
  prepare_delete: [{ id: string; revision: number }, DeletePreview];
  delete_article: [{ preview: DeletePreview }, null];
  list_versions: [{ id: string }, Version[]];
  restore_version: [{ id: string; revision: number; version: string }, Article];
  apply_draft: [{ id: string; version: string }, Article | null];
  list_sources: [{ id: string }, Source[]];
  use_source: [{ id: string; revision: number; sourceId: string }, Article];
  list_audio: [{ id: string }, Part[]];
  cancel_audio: [None, null];
  cleanup_audio: [None, null];
  style_library: [None, Library];
  save_sample: [{ title: string; body: string; origin: string }, string];
  remove_sample: [{ id: string }, null];
  save_preference: [{ preference: Preference }, null];
  remove_preference: [{ id: string; revision: number }, null];
  prepare_style: [{ ids: string[] }, StylePreview];
  prepare_draft: [{ id: string; revision: number; examples: Evidence[]; omitted: string[] }, Preview];
  read_settings: [None, Settings | null];
  start_recording: [{ id: string; failed: ChannelHandle }, null];
  set_recording_paused: [{ id: string; paused: boolean }, null];
  stop_recording: [{ id: string }, null];
  recover_recording: [{ id: string; folder: string; action: Recovery }, Part[]];
  import_audio: [{ id: string }, boolean];
  play_audio: [{ id: string; partId: string; progress: ChannelHandle }, null];
  transcribe: [{ id: string; progress: ChannelHandle }, string];
  model_status: [None, ModelStatus];
  install_model: [{ version: string; progress: ChannelHandle }, ModelStatus];
  remove_model: [{ version: string }, ModelStatus];
  generate_draft: [{ preview: Preview }, string | null];
  extract_style: [{ preview: StylePreview }, Candidate[]];
  save_settings: [{ baseUrl: string; model: string; apiKey: string }, null];
  test_connection: [None, null];
  export_markdown: [{ id: string; revision: number }, boolean];
}

export type CommandName = keyof Commands;
export type Args<C extends CommandName> = Commands[C][0];
export type Answer<C extends CommandName> = Commands[C][1];
