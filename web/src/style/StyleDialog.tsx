// Placeholder: the style library dialog; with feedback it opens in feedback mode.
export function StyleDialog(_: { onClose: () => void; feedback?: string }) {
  return null;
}
