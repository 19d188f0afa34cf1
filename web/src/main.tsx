import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./App";
import "./styles/base.css";
import "./styles/welcome.css";
import "./styles/workspace.css";
import "./styles/sheet.css";
import "./styles/audio.css";
import "./styles/consent.css";
import "./styles/style-dialog.css";
import "./styles/model.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
