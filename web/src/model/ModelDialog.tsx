// Placeholder: the speech-model dialog. onWorkingChange reports an install or removal running.
export function ModelDialog(_: { onClose: () => void; onWorkingChange?: (working: boolean) => void }) {
  return null;
}
