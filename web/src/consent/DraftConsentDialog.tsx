import type { Preview } from "../types";

// Placeholder: the draft consent dialog.
export function DraftConsentDialog(_: { initial: Preview; onSend: (preview: Preview) => void; onCancel: () => void }) {
  return null;
}
