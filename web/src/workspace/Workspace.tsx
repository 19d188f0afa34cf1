import type { Settings } from "../types";

// Placeholder: the workspace.
export function WorkspaceView(_: { settings: Settings; firstRun: boolean; onSettings: (settings: Settings) => void }) {
  return <div className="workspace" />;
}
