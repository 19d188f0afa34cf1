import type { Settings } from "../types";

// Placeholder: the model-settings dialog.
export function SettingsDialog(_: { settings: Settings; onSaved: (settings: Settings) => void; onClose: () => void }) {
  return null;
}
