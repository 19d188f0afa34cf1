import type { Article } from "../types";
import type { WorkspaceActions } from "../workspace/actions";

// Placeholder: the audio panel of the source tab.
export function AudioPanel(_: { article: Article; actions: WorkspaceActions }) {
  return <section className="audio" aria-label="本地录音" />;
}
