import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import type { Candidate, Library, StylePreview } from "../types";
import { defaultSampleTitle, MAX_SAMPLE_BYTES, SAMPLE_TOO_LARGE } from "./samples";
import { NO_CANDIDATES, StyleDialog } from "./StyleDialog";
import { emptyPreference } from "./StyleForms";

const library: Library = {
  samples: [
    { id: "s1", title: "春游", origin: "", body: "第一段\n\n第二段", paragraphs: ["第一段", "第二段"] },
    { id: "s2", title: "秋收", origin: "a.md", body: "秋天", paragraphs: ["秋天"] },
    { id: "s3", title: "冬藏", origin: "", body: "冬天", paragraphs: ["冬天"] },
  ],
  preferences: [
    {
      id: "p1", active: true, revision: 2, scenario: "", rule: "短句开头", exception: "引用时",
      evidence: [{ sampleId: "s1", paragraph: 2 }, { sampleId: "gone", paragraph: 1 }],
    },
    { id: "p2", active: false, revision: 0, scenario: "技术文", rule: "先举例", exception: "", evidence: [] },
  ],
};
const stylePreview: StylePreview = { ids: ["s3", "s1"], baseUrl: "https://llm.example/v1", model: "m1", materials: "{}" };
const candidates: Candidate[] = [
  { scenario: "开头", rule: "先讲结论", exception: "", evidence: [{ sampleId: "s1", paragraph: 1 }], repeated: true },
  { scenario: "结尾", rule: "留一个问题", exception: "", evidence: [], repeated: false },
];

function open(props: { feedback?: string } = {}) {
  const fake = installFakeShell();
  fake.on("style_library", library);
  const onClose = vi.fn();
  const user = userEvent.setup();
  render(<StyleDialog onClose={onClose} {...props} />);
  return { fake, onClose, user };
}

const file = (bytes: BlobPart, name = "游记.md") => new File([bytes], name, { type: "text/markdown" });

describe("default sample title", () => {
  it.each([
    ["abc\r\ndef", "abc"],
    ["  标题\n正文", "标题"],
    ["字".repeat(50), "字".repeat(40)],
    ["字".repeat(39) + "😀尾", "字".repeat(39)],
    ["字".repeat(38) + "😀尾", "字".repeat(38) + "😀"],
  ])("%j → %j", (body, title) => {
    expect(defaultSampleTitle(body)).toBe(title);
  });

  it.each([
    [" T ", "正文", "T"],
    ["", "字".repeat(50), "字".repeat(40)],
    ["", "字".repeat(39) + "😀", "字".repeat(39)],
  ])("title %j with body %j is saved as %j; the body as typed", async (title, body, saved) => {
    const { fake, user } = open();
    fake.on("save_sample", "new");
    await user.click(screen.getByRole("tab", { name: "参考文章" }));
    await user.click(screen.getByRole("button", { name: "粘贴文章" }));
    expect(screen.getByRole("heading", { name: "添加参考文章" })).toBeTruthy();
    expect(screen.getByText("保留自己写的段落。添加后保存在本机，不会自动发送。")).toBeTruthy();
    const area = screen.getByLabelText("样文正文");
    expect(document.activeElement).toBe(area);
    if (title) await user.type(screen.getByLabelText("标题"), title);
    await user.click(area);
    await user.paste(body);
    await user.click(screen.getByRole("button", { name: "保存样文" }));
    await screen.findByRole("tab", { name: "参考文章" });
    expect(fake.callsOf("save_sample")).toEqual([{ title: saved, body, origin: "" }]);
    // The new sample is chosen at once.
    expect(screen.getByText("已选 1 篇")).toBeTruthy();
    expect(fake.callsOf("style_library")).toHaveLength(2);
  });
});

describe("Markdown import", () => {
  async function choose(f: File) {
    const ctx = open();
    await ctx.user.click(screen.getByRole("tab", { name: "参考文章" }));
    const input = screen.getByLabelText("导入 Markdown") as HTMLInputElement;
    expect(input.accept).toBe(".md,.markdown,.txt");
    await ctx.user.upload(input, f);
    expect(input.value).toBe("");
    return ctx;
  }

  it("reads a file of exactly 4 MiB into the sample form", async () => {
    const text = "a".repeat(MAX_SAMPLE_BYTES - 3) + "字";
    const { fake, user } = await choose(file(text, "长文.v2.md"));
    const area = (await screen.findByLabelText("样文正文", {}, { timeout: 5000 })) as HTMLTextAreaElement;
    expect(area.value.length).toBe(text.length);
    expect((screen.getByLabelText("标题") as HTMLInputElement).value).toBe("长文.v2");
    fake.on("save_sample", "s9");
    await user.click(screen.getByRole("button", { name: "保存样文" }));
    await screen.findByRole("tab", { name: "参考文章" });
    const [call] = fake.callsOf("save_sample");
    expect(call.title).toBe("长文.v2");
    expect(call.origin).toBe("长文.v2.md");
    expect(call.body === text).toBe(true);
  });

  it("keeps a file's CR LF body as read; without a title the first line is the title", async () => {
    const { fake, user } = await choose(file("abc\r\ndef\r\n", "x.md"));
    await user.clear(await screen.findByLabelText("标题"));
    fake.on("save_sample", "s9");
    await user.click(screen.getByRole("button", { name: "保存样文" }));
    await screen.findByRole("tab", { name: "参考文章" });
    expect(fake.callsOf("save_sample")).toEqual([{ title: "abc", body: "abc\r\ndef\r\n", origin: "x.md" }]);
  });

  it.each([
    ["one byte over 4 MiB", file("a".repeat(MAX_SAMPLE_BYTES + 1)), SAMPLE_TOO_LARGE],
    ["invalid UTF-8", file(new Uint8Array([0x61, 0xff, 0x62])), "操作未完成，请稍后重试。"],
  ])("refuses %s and leaves the form closed", async (_, f, message) => {
    await choose(f);
    expect((await screen.findByRole("alert")).textContent).toBe(message);
    expect(screen.queryByLabelText("样文正文")).toBeNull();
    expect(screen.getByRole("button", { name: "粘贴文章" })).toBeTruthy();
  });
});

describe("extraction", () => {
  it("prepares the chosen samples in the order chosen and shows their paragraphs for consent", async () => {
    const { fake, user } = open();
    fake.on("prepare_style", stylePreview);
    await user.click(screen.getByRole("tab", { name: "参考文章" }));
    const extract = screen.getByRole("button", { name: "提取偏好" });
    expect(extract).toHaveProperty("disabled", true);
    expect(screen.getByText("可先选 3–5 篇同类文章")).toBeTruthy();
    await user.click(await screen.findByRole("checkbox", { name: "选择冬藏" }));
    await user.click(screen.getByRole("checkbox", { name: "选择秋收" }));
    await user.click(screen.getByRole("checkbox", { name: "选择春游" }));
    await user.click(screen.getByRole("checkbox", { name: "选择秋收" }));
    expect(screen.getByText("已选 2 篇")).toBeTruthy();
    await user.click(extract);
    expect(fake.callsOf("prepare_style")).toEqual([{ ids: ["s3", "s1"] }]);

    const consent = await screen.findByRole("dialog", { name: "确认提取材料" });
    expect(within(consent).getByText("m1")).toBeTruthy();
    // Sections follow the library's order, each the sample's paragraphs.
    const sections = [...consent.querySelectorAll(".material")];
    expect(sections.map((s) => s.querySelector(".material-title")?.textContent)).toEqual(["春游", "冬藏"]);
    expect(sections[0].querySelector(".section-text")?.textContent).toBe("第一段\n\n第二段");

    await user.click(within(consent).getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("dialog", { name: "确认提取材料" })).toBeNull();
    expect(fake.callsOf("extract_style")).toEqual([]);
    expect(screen.getByRole("dialog", { name: "写作风格" })).toBeTruthy();
  });

  it("an empty answer says so and stays on the samples", async () => {
    const { fake, user } = open();
    fake.on("prepare_style", stylePreview).on("extract_style", []);
    await user.click(screen.getByRole("tab", { name: "参考文章" }));
    await user.click(await screen.findByRole("checkbox", { name: "选择春游" }));
    await user.click(screen.getByRole("button", { name: "提取偏好" }));
    await user.click(within(await screen.findByRole("dialog", { name: "确认提取材料" })).getByRole("button", { name: "确认发送" }));
    expect(fake.callsOf("extract_style")).toEqual([{ preview: stylePreview }]);
    expect((await screen.findByRole("status")).textContent).toBe(NO_CANDIDATES);
    expect(screen.getByRole("checkbox", { name: "选择春游" })).toBeTruthy();
  });

  it("adopting removes each candidate, saves it with its evidence, and the last one leads back to the samples", async () => {
    const { fake, user } = open();
    fake.on("prepare_style", stylePreview).on("extract_style", candidates).on("save_preference", null);
    await user.click(screen.getByRole("tab", { name: "参考文章" }));
    await user.click(await screen.findByRole("checkbox", { name: "选择春游" }));
    await user.click(screen.getByRole("button", { name: "提取偏好" }));
    await user.click(within(await screen.findByRole("dialog", { name: "确认提取材料" })).getByRole("button", { name: "确认发送" }));

    await screen.findByText("先讲结论");
    expect(screen.getByText("多篇共性")).toBeTruthy();
    expect(screen.getByText("仅一篇样文")).toBeTruthy();
    expect(screen.getByText("春游 · 第 1 段")).toBeTruthy();

    const [first] = screen.getAllByRole("button", { name: "采用" });
    await user.click(first);
    expect((await screen.findByRole("status")).textContent).toBe("偏好已保存");
    expect(screen.queryByText("先讲结论")).toBeNull();
    expect(fake.callsOf("save_preference")[0].preference).toEqual({ ...emptyPreference, ...candidates[0] });

    await user.click(screen.getByRole("button", { name: "采用" }));
    await screen.findByRole("button", { name: "粘贴文章" });
    expect(screen.queryByText("留一个问题")).toBeNull();
    expect(fake.callsOf("save_preference")).toHaveLength(2);
    expect(fake.callsOf("style_library")).toHaveLength(3);
  });

  it("an edited candidate is saved as edited and leaves the list", async () => {
    const { fake, user } = open();
    fake.on("prepare_style", stylePreview).on("extract_style", candidates).on("save_preference", null);
    await user.click(screen.getByRole("tab", { name: "参考文章" }));
    await user.click(await screen.findByRole("checkbox", { name: "选择春游" }));
    await user.click(screen.getByRole("button", { name: "提取偏好" }));
    await user.click(within(await screen.findByRole("dialog", { name: "确认提取材料" })).getByRole("button", { name: "确认发送" }));
    await user.click(await screen.findByRole("button", { name: "编辑留一个问题" }));
    expect(screen.getByRole("heading", { name: "添加偏好" })).toBeTruthy();
    const rule = screen.getByLabelText("具体写法");
    await user.clear(rule);
    await user.type(rule, "留白");
    await user.click(screen.getByRole("button", { name: "保存偏好" }));
    await screen.findByText("先讲结论");
    expect(screen.queryByText("留一个问题")).toBeNull();
    expect(fake.callsOf("save_preference")[0].preference).toMatchObject({ id: "", rule: "留白", scenario: "结尾" });
  });

  it("deleting a sample drops it from the chosen ids and drops the candidates", async () => {
    const { fake, user } = open();
    fake.on("prepare_style", stylePreview).on("extract_style", candidates).on("remove_sample", null);
    await user.click(screen.getByRole("tab", { name: "参考文章" }));
    await user.click(await screen.findByRole("checkbox", { name: "选择春游" }));
    await user.click(screen.getByRole("checkbox", { name: "选择冬藏" }));
    await user.click(screen.getByRole("button", { name: "提取偏好" }));
    await user.click(within(await screen.findByRole("dialog", { name: "确认提取材料" })).getByRole("button", { name: "确认发送" }));
    await user.click(await screen.findByRole("button", { name: "返回样文" }));
    // Back to the samples: the candidates are dropped, the choice is kept.
    expect(screen.getByText("已选 2 篇")).toBeTruthy();

    await user.click(screen.getByRole("button", { name: "删除春游" }));
    const confirm = screen.getByRole("dialog", { name: "移除样文？" });
    expect(within(confirm).getByText("引用此文的偏好将停用，可核对后重新启用。原始文件不受影响。")).toBeTruthy();
    await user.click(within(confirm).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(fake.callsOf("style_library")).toHaveLength(2));
    expect(fake.callsOf("remove_sample")).toEqual([{ id: "s1" }]);
    expect(screen.getByText("已选 1 篇")).toBeTruthy();
    fake.on("prepare_style", stylePreview);
    await user.click(screen.getByRole("button", { name: "提取偏好" }));
    expect(fake.callsOf("prepare_style").at(-1)).toEqual({ ids: ["s3"] });
  });

  it("a sample deleted while candidates are listed takes the candidates with it", async () => {
    const { fake, user } = open();
    fake.on("prepare_style", stylePreview).on("extract_style", candidates).on("remove_preference", null);
    await user.click(screen.getByRole("tab", { name: "参考文章" }));
    await user.click(await screen.findByRole("checkbox", { name: "选择春游" }));
    await user.click(screen.getByRole("button", { name: "提取偏好" }));
    await user.click(within(await screen.findByRole("dialog", { name: "确认提取材料" })).getByRole("button", { name: "确认发送" }));
    await screen.findByText("先讲结论");
    // A preference removal keeps the candidates; only a sample removal drops them.
    await user.click(screen.getByRole("tab", { name: "写作偏好" }));
    await user.click(screen.getByRole("button", { name: "删除先举例" }));
    await user.click(within(screen.getByRole("dialog", { name: "删除写作偏好？" })).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(fake.callsOf("style_library")).toHaveLength(2));
    expect(fake.callsOf("remove_preference")).toEqual([{ id: "p2", revision: 0 }]);
    await user.click(screen.getByRole("tab", { name: "参考文章" }));
    expect(screen.getByText("先讲结论")).toBeTruthy();
  });
});

describe("preferences", () => {
  it("lists each preference with its hints and evidence; switching one off saves it", async () => {
    const { fake, user } = open();
    fake.on("save_preference", null);
    const box = await screen.findByRole("checkbox", { name: "启用短句开头" });
    expect(screen.getByText("通用")).toBeTruthy();
    expect(screen.getByText("技术文 · 已停用")).toBeTruthy();
    expect(screen.getByText("例外\u3000引用时", { normalizer: (t) => t })).toBeTruthy();
    // Two references, one to a sample no longer in the library.
    expect(screen.getByText("查看依据 · 2 段")).toBeTruthy();
    expect(screen.getByText("春游 · 第 2 段").nextSibling?.textContent).toBe("第二段");
    expect(document.querySelectorAll(".citations blockquote")).toHaveLength(1);

    await user.click(box);
    expect(fake.callsOf("save_preference")).toEqual([{ preference: { ...library.preferences[0], active: false } }]);
    expect((await screen.findByRole("status")).textContent).toBe("偏好已保存");
  });

  it("edits an existing preference under its own title", async () => {
    const { fake, user } = open();
    fake.on("save_preference", null);
    await user.click(await screen.findByRole("button", { name: "编辑先举例" }));
    expect(screen.getByRole("heading", { name: "编辑偏好" })).toBeTruthy();
    expect(screen.getByText("只保存希望在今后文章中沿用的写法。")).toBeTruthy();
    const save = screen.getByRole("button", { name: "保存偏好" });
    await user.clear(screen.getByLabelText("具体写法"));
    await user.type(screen.getByLabelText("具体写法"), "  ");
    expect(save).toHaveProperty("disabled", true);
    await user.type(screen.getByLabelText("具体写法"), "先举例子");
    await user.click(save);
    await screen.findByRole("tab", { name: "写作偏好" });
    expect(fake.callsOf("save_preference")[0].preference).toEqual({ ...library.preferences[1], rule: "  先举例子" });
  });

  it("shows the empty state and a save failure keeps the form", async () => {
    const fake = installFakeShell();
    fake.on("style_library", { samples: [], preferences: [] }).on("save_preference", () => Promise.reject("请填写具体的写法。"));
    const user = userEvent.setup();
    render(<StyleDialog onClose={() => {}} />);
    expect(screen.getByText("可以手写一条偏好，或从参考文章中提取。")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "添加偏好" }));
    expect(screen.getByRole("heading", { name: "添加偏好" })).toBeTruthy();
    expect(screen.getByText("只保存希望在今后文章中沿用的写法。")).toBeTruthy();
    await user.type(screen.getByLabelText("具体写法"), "x");
    await user.click(screen.getByRole("button", { name: "保存偏好" }));
    expect((await screen.findByRole("alert")).textContent).toBe("请填写具体的写法。");
    expect(screen.getByLabelText("具体写法")).toHaveProperty("value", "x");
    await user.click(screen.getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("heading", { name: "写作风格" })).toBeTruthy();
  });
});

describe("focus", () => {
  // The form and its buttons leave the page once saved or cancelled: the focus goes back to the
  // button that opened the form, drawn anew, and never stays on the dialog itself.
  it.each([
    ["添加偏好", "保存偏好", "添加偏好"],
    ["编辑先举例", "保存偏好", "编辑先举例"],
    ["编辑先举例", "取消", "编辑先举例"],
  ])("%s, then %s: the focus is on %s", async (opener, closer, after) => {
    const { fake, user } = open();
    fake.on("save_preference", null);
    await screen.findByRole("checkbox", { name: "启用短句开头" });
    screen.getByRole("button", { name: opener }).focus();
    await user.keyboard("{Enter}");
    if (opener === "添加偏好") await user.type(screen.getByLabelText("具体写法"), "短一点");
    screen.getByRole("button", { name: closer }).focus();
    await user.keyboard("{Enter}");
    await screen.findByRole("tab", { name: "写作偏好" });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: after })));
  });

  it("a preference switched off keeps the focus on its box while it saves and after", async () => {
    const { fake, user } = open();
    fake.hold("save_preference");
    const box = await screen.findByRole("checkbox", { name: "启用短句开头" });
    box.focus();
    await user.keyboard(" ");
    expect(fake.callsOf("save_preference")).toHaveLength(1);
    fake.release("save_preference", null);
    expect((await screen.findByRole("status")).textContent).toBe("偏好已保存");
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("checkbox", { name: "启用短句开头" })));
  });
});

describe("feedback mode", () => {
  it.each([["保存偏好"], ["取消"]])("opens the form with the feedback as rule; %s closes the whole dialog", async (button) => {
    const { fake, onClose, user } = open({ feedback: "少用被动句" });
    fake.on("save_preference", null);
    expect(screen.getByRole("heading", { name: "添加偏好" })).toBeTruthy();
    expect(screen.getByLabelText("具体写法")).toHaveProperty("value", "少用被动句");
    await user.click(screen.getByRole("button", { name: button }));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(fake.callsOf("save_preference")).toEqual(
      button === "保存偏好" ? [{ preference: { ...emptyPreference, rule: "少用被动句" } }] : [],
    );
    // Closing reads nothing more.
    expect(fake.callsOf("style_library")).toHaveLength(1);
  });
});

describe("busy", () => {
  it("Escape does not close and the tabs are disabled; a nested confirmation closes on its own Escape", async () => {
    const { fake, onClose, user } = open();
    fake.hold("remove_preference");
    await user.click(await screen.findByRole("button", { name: "删除短句开头" }));
    expect(screen.getByRole("dialog", { name: "删除写作偏好？" })).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog", { name: "删除写作偏好？" })).toBeNull();
    expect(onClose).not.toHaveBeenCalled();

    await user.click(screen.getByRole("button", { name: "删除短句开头" }));
    await user.click(within(screen.getByRole("dialog", { name: "删除写作偏好？" })).getByRole("button", { name: "删除" }));
    expect(screen.getByRole("tab", { name: "参考文章" })).toHaveProperty("disabled", true);
    expect(screen.queryByRole("button", { name: "关闭" })).toBeNull();
    await user.keyboard("{Escape}");
    expect(onClose).not.toHaveBeenCalled();

    fake.release("remove_preference", null);
    await waitFor(() => expect(screen.getByRole("button", { name: "关闭" })).toBeTruthy());
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a failed library read shows its message", async () => {
    const fake = installFakeShell();
    fake.on("style_library", () => Promise.reject("数据库不可用，请重启应用。"));
    render(<StyleDialog onClose={() => {}} />);
    expect((await screen.findByRole("alert")).textContent).toBe("数据库不可用，请重启应用。");
  });
});
