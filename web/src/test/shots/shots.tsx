// Dialog states the real window cannot reach (a language-model reply, a download under way),
// rendered over the fake shell for scripts/screenshots-page. Served by Vite's dev server only;
// nothing here is part of the product's page.
import { createRoot } from "react-dom/client";
import { ModelDialog } from "../../model/ModelDialog";
import { StyleDialog } from "../../style/StyleDialog";
import type { Candidate, Library, ModelStatus, StylePreview } from "../../types";
import { installFakeShell } from "../fakeShell";
import { audioStates } from "./audio";
import "../../styles/base.css";
import "../../styles/welcome.css";
import "../../styles/workspace.css";
import "../../styles/sheet.css";
import "../../styles/audio.css";
import "../../styles/consent.css";
import "../../styles/style-dialog.css";
import "../../styles/model.css";

const library: Library = {
  samples: [
    {
      id: "s1", title: "周末去山里走了一趟", origin: "",
      body: "周六一早出门，山路比想象中陡。\n\n走到半山腰，雾散了，才看见对面的梯田。",
      paragraphs: ["周六一早出门，山路比想象中陡。", "走到半山腰，雾散了，才看见对面的梯田。"],
    },
    {
      id: "s2", title: "给新同事的第一封信", origin: "信.md",
      body: "先说结论：别急着读完所有文档。\n\n第一周只做一件事，把环境跑起来。",
      paragraphs: ["先说结论：别急着读完所有文档。", "第一周只做一件事，把环境跑起来。"],
    },
  ],
  preferences: [],
};
const preview: StylePreview = { ids: ["s1", "s2"], baseUrl: "https://api.example.com/v1", model: "gpt-4.1", materials: "{}" };
const candidates: Candidate[] = [
  {
    scenario: "文章开头", rule: "先给结论，再讲经过。", exception: "游记按时间顺序写",
    evidence: [{ sampleId: "s2", paragraph: 1 }, { sampleId: "s1", paragraph: 1 }], repeated: true,
  },
  { scenario: "描写景物", rule: "用一个具体的变化带出画面，少用形容词。", exception: "", evidence: [{ sampleId: "s1", paragraph: 2 }], repeated: false },
];
const absent: ModelStatus = {
  version: "x-asr-1", activeVersion: null, installed: false,
  downloadBytes: 137_546_317, installedBytes: 0, requiredBytes: 312_524_123,
};

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function until<T>(find: () => T | null | undefined): Promise<T> {
  for (let i = 0; i < 200; i++) {
    const found = find();
    if (found) return found;
    await wait(25);
  }
  throw new Error("not shown");
}

const byText = (selector: string, text: string) =>
  [...document.querySelectorAll<HTMLElement>(selector)].find((e) => e.textContent?.trim() === text);

// Radix tabs switch on mouse down, buttons on click: send what a pointer sends.
function press(element: HTMLElement) {
  for (const type of ["pointerdown", "mousedown", "pointerup", "mouseup", "click"])
    element.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button: 0 }));
}

const states: Record<string, () => Promise<void>> = {
  ...audioStates((node) => root.render(node)),
  "style-candidates": async () => {
    const fake = installFakeShell();
    fake.on("style_library", library).on("prepare_style", preview).on("extract_style", candidates);
    root.render(<StyleDialog onClose={() => {}} />);
    press(await until(() => byText("[role=tab]", "参考文章")));
    for (const title of ["周末去山里走了一趟", "给新同事的第一封信"])
      press(await until(() => document.querySelector<HTMLElement>(`input[aria-label="选择${title}"]`)));
    press(await until(() => byText("button", "提取偏好")));
    press(await until(() => byText("button", "确认发送")));
    await until(() => byText("button", "返回样文"));
    press(await until(() => document.querySelector<HTMLElement>(".citations summary")));
  },
  "model-installing": async () => {
    const fake = installFakeShell();
    fake.on("model_status", absent).hold("install_model");
    root.render(<ModelDialog onClose={() => {}} />);
    const download = await until(() => byText("button", "下载模型") as HTMLButtonElement | undefined);
    await until(() => !download.disabled);
    press(download);
    await until(() => document.querySelector("progress"));
    fake.send("install_model", "progress", Math.round(absent.downloadBytes * 0.62));
  },
};

const root = createRoot(document.getElementById("root")!);
const state = new URLSearchParams(location.search).get("state") ?? "";
(states[state] ?? (() => Promise.reject(new Error(`no state ${state}`))))()
  .then(() => wait(400))
  .then(
    () => (document.title = "ready"),
    (e: unknown) => (document.title = `failed: ${String(e)}`),
  );
