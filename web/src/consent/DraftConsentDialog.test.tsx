import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { Evidence, Library, Preference, Preview } from "../types";
import { installFakeShell } from "../test/fakeShell";
import { checkPreferencesUnchanged, DraftConsentDialog } from "./DraftConsentDialog";

// The model-materials form: keys sorted, no white space.
const sorted = (value: unknown): unknown =>
  Array.isArray(value)
    ? value.map(sorted)
    : typeof value === "object" && value !== null
      ? Object.fromEntries(Object.keys(value).sort().map((k) => [k, sorted((value as Record<string, unknown>)[k])]))
      : value;
const materialsOf = (members: Record<string, unknown>) => JSON.stringify(sorted({ revised: false, ...members }));

const pref = (id: string, rule: string, fields: Partial<Preference> = {}): Preference => ({
  id,
  active: true,
  revision: 1,
  scenario: "",
  rule,
  exception: "",
  evidence: [],
  ...fields,
});
const texts = (p: Preference) => ({ exception: p.exception, rule: p.rule, scenario: p.scenario });

const preview = (members: Record<string, unknown>, fields: Partial<Preview> = {}): Preview => ({
  id: "a1",
  revision: 3,
  baseUrl: "https://llm.example/v1",
  model: "writer-1",
  materials: materialsOf(members),
  examples: [],
  omitted: [],
  ...fields,
});

const SOURCE = "第一行\r\n\t<b>不是标记</b> 😀 \"引号\" \\ 尾部空格  ";

function show(initial: Preview) {
  const onSend = vi.fn();
  const onCancel = vi.fn();
  render(<DraftConsentDialog initial={initial} onSend={onSend} onCancel={onCancel} />);
  return { onSend, onCancel, dialog: screen.getByRole("dialog", { name: "确认改编材料" }) };
}

const sections = (dialog: HTMLElement) =>
  [...dialog.querySelectorAll(".materials > details > summary .material-title")].map((e) => e.textContent);
const sectionText = (dialog: HTMLElement, title: string) => {
  const details = [...dialog.querySelectorAll(".materials > details")].find(
    (d) => d.querySelector("summary .material-title")?.textContent === title,
  );
  return { text: details?.querySelector(".section-text")?.textContent, length: details?.querySelector(".length")?.textContent };
};

describe("draft consent sections", () => {
  it.each([
    [{ source: "s" }, {}, ["原始素材", "附上参考段落"]],
    [{ source: "s", markdown: "m", feedback: "" }, {}, ["原始素材", "当前文章", "附上参考段落"]],
    [{ source: "s", markdown: "m", feedback: "f", authorCorrections: ["a", "b"] }, {}, ["原始素材", "当前文章", "本轮反馈", "手改段落与过往反馈", "附上参考段落"]],
    [{ source: "s" }, { omitted: ["p1"] }, ["原始素材", "写作偏好", "附上参考段落"]],
    [{ source: "s", preferences: [texts(pref("p1", "r"))], examples: ["x", "y"] }, {}, ["原始素材", "写作偏好", "附上参考段落", "参考片段"]],
  ])("%j %j shows %j", (members, fields, titles) => {
    installFakeShell();
    const { dialog } = show(preview(members, fields));
    expect(sections(dialog)).toEqual(titles);
  });

  it("shows every text exactly as it will be sent, as text", () => {
    installFakeShell();
    const { dialog } = show(
      preview({ source: SOURCE, markdown: "# 标题\n\n正文", feedback: "短一点", authorCorrections: ["甲", "乙"], examples: ["例一", "例二"] }),
    );
    expect(sectionText(dialog, "原始素材")).toEqual({ text: SOURCE, length: `${SOURCE.length} 字符` });
    // The emoji counts twice, as UTF-16 code units.
    expect(sectionText(dialog, "原始素材").length).toBe("34 字符");
    expect(sectionText(dialog, "当前文章").text).toBe("# 标题\n\n正文");
    expect(sectionText(dialog, "本轮反馈").text).toBe("短一点");
    expect(sectionText(dialog, "手改段落与过往反馈").text).toBe("甲\n\n乙");
    expect(sectionText(dialog, "参考片段").text).toBe("例一\n\n例二");
    expect(dialog.querySelector("b")).toBeNull();
    expect(within(dialog).getByText("writer-1")).toBeTruthy();
    expect(within(dialog).getByText("https://llm.example/v1")).toBeTruthy();
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "取消" }));
  });

  it("counts no preferences when every one is left out", () => {
    installFakeShell();
    const { dialog } = show(preview({ source: "s" }, { omitted: ["p1", "p2"] }));
    expect(within(dialog).getByText("本次使用 0 条")).toBeTruthy();
  });
});

describe("draft consent choices", () => {
  const p1 = pref("p1", "少用形容词", { scenario: "技术文章", exception: "引用除外" });
  const p2 = pref("p2", "短句");
  const off = pref("p3", "不用", { active: false });
  const library: Library = {
    preferences: [p1, off, p2],
    samples: [
      { id: "s1", title: "样文一", origin: "", body: "", paragraphs: ["段一", "段二", "段三"] },
    ],
  };
  const texts1 = { s1: ["段一", "段二", "段三"] } as Record<string, string[]>;

  const answers: Preview[] = [];
  function core() {
    answers.length = 0;
    const fake = installFakeShell();
    fake.on("style_library", library);
    // Prepares as the core does: the active preferences not left out, the chosen paragraphs.
    fake.on("prepare_draft", (args) => {
      const kept = [p1, p2].filter((p) => !args.omitted.includes(p.id)).map(texts);
      const examples = args.examples.map((e: Evidence) => texts1[e.sampleId][e.paragraph - 1]);
      const answer = preview(
        { source: "s", ...(kept.length ? { preferences: kept } : {}), ...(examples.length ? { examples } : {}) },
        { examples: args.examples, omitted: args.omitted },
      );
      answers.push(answer);
      return structuredClone(answer);
    });
    return fake;
  }

  it("prepares again for each toggle and sends the last answer unchanged", async () => {
    const fake = core();
    const { dialog, onSend } = show(preview({ source: "s", preferences: [texts(p1), texts(p2)] }));
    await userEvent.click(within(dialog).getByText("写作偏好"));
    const first = await within(dialog).findByRole("checkbox", { name: "技术文章 · 少用形容词 · 引用除外" });
    const second = within(dialog).getByRole("checkbox", { name: "短句" });
    expect(within(dialog).queryByRole("checkbox", { name: "不用" })).toBeNull();
    expect([(first as HTMLInputElement).checked, (second as HTMLInputElement).checked]).toEqual([true, true]);
    expect(fake.callsOf("style_library")).toHaveLength(1);

    await userEvent.click(second);
    await waitFor(() => expect(within(dialog).getByText("本次使用 1 条")).toBeTruthy());
    expect(fake.callsOf("prepare_draft")).toEqual([{ id: "a1", revision: 3, examples: [], omitted: ["p2"] }]);
    expect((second as HTMLInputElement).checked).toBe(false);

    await userEvent.click(within(dialog).getByText("附上参考段落"));
    await userEvent.click(within(dialog).getByText("样文一"));
    await userEvent.click(within(dialog).getByRole("checkbox", { name: "段二" }));
    await waitFor(() => expect(fake.callsOf("prepare_draft")).toHaveLength(2));
    await userEvent.click(within(dialog).getByRole("checkbox", { name: "段一" }));
    await waitFor(() => expect(sectionText(dialog, "参考片段").text).toBe("段二\n\n段一"));
    expect(fake.callsOf("prepare_draft")[2]).toEqual({
      id: "a1",
      revision: 3,
      examples: [
        { sampleId: "s1", paragraph: 2 },
        { sampleId: "s1", paragraph: 1 },
      ],
      omitted: ["p2"],
    });
    // Two chosen: only the chosen lines can change.
    const line = (name: string) => within(dialog).getByRole("checkbox", { name }) as HTMLInputElement;
    expect([line("段一").disabled, line("段二").disabled, line("段三").disabled]).toEqual([false, false, true]);
    await userEvent.click(line("段一"));
    await waitFor(() => expect(line("段三").disabled).toBe(false));
    expect(fake.callsOf("style_library")).toHaveLength(1);

    await userEvent.click(within(dialog).getByRole("button", { name: "确认发送" }));
    expect(onSend).toHaveBeenCalledTimes(1);
    expect(answers).toHaveLength(4);
    expect(onSend.mock.calls[0][0]).toEqual(answers[3]);
  });

  it("disables sending when the stylebook changed after the preview", async () => {
    const fake = installFakeShell();
    fake.on("style_library", { preferences: [pref("p1", "改过的规则")], samples: [] });
    const { dialog, onSend } = show(preview({ source: "s", preferences: [texts(pref("p1", "原来的规则"))] }));
    await userEvent.click(within(dialog).getByText("附上参考段落"));
    const alert = await within(dialog).findByRole("alert");
    expect(alert.textContent).toBe("写作偏好已在其他窗口更改。 请取消后重新检查。");
    const send = within(dialog).getByRole("button", { name: "确认发送" }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    await userEvent.click(send);
    expect(onSend).not.toHaveBeenCalled();
  });

  it("shows a refused prepare as the error and keeps the last preview", async () => {
    const fake = core();
    fake.on("prepare_draft", () => Promise.reject("文章已变更，未覆盖较新的内容。请保留本次输入并重新打开文章。"));
    const { dialog, onCancel } = show(preview({ source: "s", preferences: [texts(p1), texts(p2)] }));
    await userEvent.click(within(dialog).getByText("写作偏好"));
    await userEvent.click(await within(dialog).findByRole("checkbox", { name: "短句" }));
    const alert = await within(dialog).findByRole("alert");
    expect(alert.textContent).toBe("文章已变更，未覆盖较新的内容。请保留本次输入并重新打开文章。 请取消后重新检查。");
    expect((within(dialog).getByRole("checkbox", { name: "短句" }) as HTMLInputElement).disabled).toBe(true);
    expect((within(dialog).getByRole("button", { name: "确认发送" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(dialog).getByText("本次使用 2 条")).toBeTruthy();
    await userEvent.keyboard("{Escape}");
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it("hints at the style library when there are no samples", async () => {
    const fake = installFakeShell();
    fake.on("style_library", { preferences: [], samples: [] });
    const { dialog } = show(preview({ source: "s" }));
    await userEvent.click(within(dialog).getByText("附上参考段落"));
    expect(await within(dialog).findByText("可在「写作风格」中添加样文。")).toBeTruthy();
    await act(async () => undefined);
    expect(within(dialog).queryByRole("alert")).toBeNull();
  });
});


describe("checkPreferencesUnchanged", () => {
  const a = pref("a", "规则甲", { scenario: "场景" });
  const b = pref("b", "规则乙", { exception: "例外" });
  const sent = (list: Preference[], omitted: string[] = []) =>
    preview({ source: "s", ...(list.length ? { preferences: list.map(texts) } : {}) }, { omitted });
  it.each([
    ["equal", sent([a, b]), [a, b], true],
    ["nothing on either side", sent([]), [], true],
    ["omitted excluded on both sides", sent([b], ["a"]), [a, b], true],
    ["reordered", sent([a, b]), [b, a], false],
    ["rule changed", sent([a, b]), [a, { ...b, rule: "新规则" }], false],
    ["added", sent([a]), [a, b], false],
    ["switched off", sent([a, b]), [a, { ...b, active: false }], false],
  ] as const)("%s", (_, p, list, passes) => {
    let thrown: unknown = null;
    try {
      checkPreferencesUnchanged(p, [...list]);
    } catch (e) {
      thrown = e;
    }
    expect(thrown).toBe(passes ? null : "写作偏好已在其他窗口更改。");
  });
});
