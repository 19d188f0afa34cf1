// The JSON checks of every argument kind, as the core reads them. The fake shell checks each call
// against the command table with these, so a wrong key or JSON type fails the test that makes it.
import { COMMANDS, type CommandName, type Kind } from "../api";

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
  if (!(name in COMMANDS)) return `unknown command ${name}`;
  if (!isObject(args)) return `${name}: arguments are not an object`;
  // What the bridge sends is JSON text: anything JSON cannot carry would arrive changed.
  const roundTrip = JSON.parse(JSON.stringify(args)) as unknown;
  for (const [key, kind] of Object.entries(COMMANDS[name as CommandName].args)) {
    if (!(key in args)) return `${name}: missing ${key}`;
    const bad = KIND_CHECKS[kind](args[key]);
    if (bad) return `${name}.${key}: ${bad}`;
    if (kind !== "channel" && JSON.stringify((roundTrip as Record<string, unknown>)[key]) !== JSON.stringify(args[key]))
      return `${name}.${key}: does not survive JSON`;
  }
  return null;
}
