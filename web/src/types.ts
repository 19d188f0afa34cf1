// The JSON forms of the core's records, keys as the core writes them.

export interface Settings {
  baseUrl: string;
  model: string;
  hasKey: boolean;
}

export interface ArticleSummary {
  id: string;
  title: string;
  updatedAt: number;
  pendingRecording: string | null;
}

export interface Article {
  id: string;
  title: string;
  source: string;
  markdown: string;
  feedback: string;
  updatedAt: number;
  revision: number;
  questions: string[];
  sourceId: string | null;
  draftId: string | null;
  pendingRecording: string | null;
}

export interface Fields {
  title: string;
  source: string;
  markdown: string;
  feedback: string;
}

export interface DeletePreview {
  id: string;
  revision: number;
  pendingRecording: string | null;
  audioCount: number;
  sourceCount: number;
  versionCount: number;
  lastAudioId: string | null;
  lastSourceId: string | null;
  lastVersionId: string | null;
}

export type VersionKind = "generated" | "manual" | "restored";

export interface Version {
  id: string;
  kind: VersionKind;
  markdown: string;
  questions: string[];
  feedback: string;
  model: string | null;
  createdAt: number;
}

export interface Evidence {
  sampleId: string;
  paragraph: number;
}

export interface Preview {
  id: string;
  revision: number;
  baseUrl: string;
  model: string;
  materials: string;
  examples: Evidence[];
  omitted: string[];
}

export interface Segment {
  startMs: number;
  endMs: number;
  text: string;
}

export interface Source {
  id: string;
  body: string;
  model: string | null;
  original: string | null;
  segments: Segment[];
  createdAt: number;
}

export interface Part {
  id: string;
  name: string;
  startMs: number;
  durationMs: number;
}

export interface Sample {
  title: string;
  origin: string;
  body: string;
  id: string;
  paragraphs: string[];
}

export interface Preference {
  id: string;
  active: boolean;
  revision: number;
  scenario: string;
  rule: string;
  exception: string;
  evidence: Evidence[];
}

export interface Library {
  samples: Sample[];
  preferences: Preference[];
}

export interface StylePreview {
  ids: string[];
  baseUrl: string;
  model: string;
  materials: string;
}

export interface Candidate {
  scenario: string;
  rule: string;
  exception: string;
  evidence: Evidence[];
  repeated: boolean;
}

export interface ModelStatus {
  version: string;
  activeVersion: string | null;
  installed: boolean;
  downloadBytes: number;
  installedBytes: number;
  requiredBytes: number;
}

export type Recovery = "preview" | "keep" | "discard";
