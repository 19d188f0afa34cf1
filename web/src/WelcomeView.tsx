import type { Settings } from "./types";

// Placeholder: the first-run screen.
export function WelcomeView(_: { onSaved: (settings: Settings) => void }) {
  return (
    <div className="welcome">
      <h1>连接写作模型</h1>
    </div>
  );
}
