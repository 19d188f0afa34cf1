// Reads the model settings once per page load and shows the first-run screen or the workspace.
import { useEffect, useState } from "react";
import { articleApi, errorText } from "./api";
import type { Settings } from "./types";
import { WelcomeView } from "./WelcomeView";
import { WorkspaceView } from "./workspace/Workspace";

type State =
  | { kind: "reading" }
  | { kind: "failed"; error: string }
  | { kind: "welcome" }
  | { kind: "workspace"; settings: Settings; firstRun: boolean };

export function AppRoot() {
  const [state, setState] = useState<State>({ kind: "reading" });
  useEffect(() => {
    let live = true;
    articleApi.settings().then(
      (settings) => live && setState(settings ? { kind: "workspace", settings, firstRun: false } : { kind: "welcome" }),
      (error) => live && setState({ kind: "failed", error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, []);
  switch (state.kind) {
    case "reading":
      return null;
    case "failed":
      return (
        <div className="center">
          <p role="alert">{state.error}</p>
        </div>
      );
    case "welcome":
      return <WelcomeView onSaved={(settings) => setState({ kind: "workspace", settings, firstRun: true })} />;
    case "workspace":
      return (
        <WorkspaceView
          settings={state.settings}
          firstRun={state.firstRun}
          onSettings={(settings) => setState({ kind: "workspace", settings, firstRun: state.firstRun })}
        />
      );
  }
}
