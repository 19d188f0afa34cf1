// Argument kinds of every command, as the core reads them. The fake shell checks each call
// against this table, so a wrong key or JSON type fails the test that makes it.
import type { CommandName } from "../commands";

export type Kind =
  | "string"
  | "integer"
  | "boolean"
  | "channel"
  | "strings"
  | "evidence"
  | "recovery"
  | "fields"
  | "deletePreview"
  | "preview"
  | "stylePreview"
  | "preference";

export const COMMAND_TABLE: Record<CommandName, Record<string, Kind>> = {
  list_articles: {},
  open_article: { id: "string" },
  create_article: {},
  save_article: { id: "string", revision: "integer", fields: "fields" },
  save_copy: { fields: "fields" },
  prepare_delete: { id: "string", revision: "integer" },
  delete_article: { preview: "deletePreview" },
  list_versions: { id: "string" },
  restore_version: { id: "string", version: "string", revision: "integer" },
  apply_draft: { id: "string", version: "string" },
  list_sources: { id: "string" },
  use_source: { id: "string", sourceId: "string", revision: "integer" },
  list_audio: { id: "string" },
  cancel_audio: {},
  cleanup_audio: {},
  style_library: {},
  save_sample: { title: "string", body: "string", origin: "string" },
  remove_sample: { id: "string" },
  save_preference: { preference: "preference" },
  remove_preference: { id: "string", revision: "integer" },
  prepare_style: { ids: "strings" },
  prepare_draft: { id: "string", revision: "integer", examples: "evidence", omitted: "strings" },
  read_settings: {},
  start_recording: { id: "string", failed: "channel" },
  set_recording_paused: { id: "string", paused: "boolean" },
  stop_recording: { id: "string" },
  recover_recording: { id: "string", folder: "string", action: "recovery" },
  import_audio: { id: "string" },
  play_audio: { id: "string", partId: "string", progress: "channel" },
  transcribe: { id: "string", progress: "channel" },
  model_status: {},
  install_model: { version: "string", progress: "channel" },
  remove_model: { version: "string" },
  generate_draft: { preview: "preview" },
  extract_style: { preview: "stylePreview" },
  save_settings: { baseUrl: "string", model: "string", apiKey: "string" },
  test_connection: {},
  export_markdown: { id: "string", revision: "integer" },
};

type Check = (value: unknown) => string | null;

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const str: Check = (v) => (typeof v === "string" ? null : "not a string");
const int: Check = (v) =>
  typeof v === "number" && Number.isSafeInteger(v) ? null : "not an integer";
const bool: Check = (v) => (typeof v === "boolean" ? null : "not a boolean");
const strOrNull: Check = (v) => (v === null ? null : str(v));
const list =
  (item: Check): Check =>
  (v) => {
    if (!Array.isArray(v)) return "not a list";
    for (const [i, e] of v.entries()) {
      const bad = item(e);
      if (bad) return `[${i}] ${bad}`;
    }
    return null;
  };
const record =
  (fields: Record<string, Check>): Check =>
  (v) => {
    if (!isObject(v)) return "not an object";
    for (const [k, check] of Object.entries(fields)) {
      if (!(k in v)) return `missing ${k}`;
      const bad = check(v[k]);
      if (bad) return `${k}: ${bad}`;
    }
    return null;
  };

const evidence = record({ sampleId: str, paragraph: int });

export const KIND_CHECKS: Record<Kind, Check> = {
  string: str,
  integer: int,
  boolean: bool,
  channel: (v) => (isObject(v) && Number.isSafeInteger(v.__channel) ? null : "not a channel"),
  strings: list(str),
  evidence: list(evidence),
  recovery: (v) => (v === "preview" || v === "keep" || v === "discard" ? null : "not a recovery action"),
  fields: record({ title: str, source: str, markdown: str, feedback: str }),
  deletePreview: record({
    id: str,
    revision: int,
    pendingRecording: strOrNull,
    audioCount: int,
    sourceCount: int,
    versionCount: int,
    lastAudioId: strOrNull,
    lastSourceId: strOrNull,
    lastVersionId: strOrNull,
  }),
  preview: record({
    id: str,
    revision: int,
    baseUrl: str,
    model: str,
    materials: str,
    examples: list(evidence),
    omitted: list(str),
  }),
  stylePreview: record({ ids: list(str), baseUrl: str, model: str, materials: str }),
  preference: record({
    id: str,
    active: bool,
    revision: int,
    scenario: str,
    rule: str,
    exception: str,
    evidence: list(evidence),
  }),
};

// Returns why the call is malformed, or null. Extra keys are allowed, as in the core.
export function checkCall(name: string, args: unknown): string | null {
  if (!(name in COMMAND_TABLE)) return `unknown command ${name}`;
  if (!isObject(args)) return `${name}: arguments are not an object`;
  // What the bridge sends is JSON text: anything JSON cannot carry would arrive changed.
  const roundTrip = JSON.parse(JSON.stringify(args)) as unknown;
  for (const [key, kind] of Object.entries(COMMAND_TABLE[name as CommandName])) {
    if (!(key in args)) return `${name}: missing ${key}`;
    const bad = KIND_CHECKS[kind](args[key]);
    if (bad) return `${name}.${key}: ${bad}`;
    if (kind !== "channel" && JSON.stringify((roundTrip as Record<string, unknown>)[key]) !== JSON.stringify(args[key]))
      return `${name}.${key}: does not survive JSON`;
  }
  return null;
}
