// Placeholder root until the first-run screen and the workspace land.
import { useEffect, useState } from "react";
import { articleApi, errorText } from "./api";
import type { Settings } from "./types";
import { WelcomeView } from "./WelcomeView";
import { WorkspaceView } from "./workspace/Workspace";

export function AppRoot() {
  const [state, setState] = useState<{ settings: Settings | null; firstRun: boolean } | { error: string } | undefined>();
  useEffect(() => {
    articleApi.settings().then(
      (settings) => setState({ settings, firstRun: false }),
      (error) => setState({ error: errorText(error) }),
    );
  }, []);
  if (state === undefined) return null;
  if ("error" in state) return <div className="center"><p role="alert">{state.error}</p></div>;
  if (state.settings === null) return <WelcomeView onSaved={(settings) => setState({ settings, firstRun: true })} />;
  return <WorkspaceView settings={state.settings} firstRun={state.firstRun} onSettings={(settings) => setState({ settings, firstRun: false })} />;
}
