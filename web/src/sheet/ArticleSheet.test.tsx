import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeArticle, settle } from "../test/articles";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import type { Article } from "../types";
import type { Workspace, WorkspaceState } from "../workspace/actions";
import { ArticleSheet } from "./ArticleSheet";

let fake: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeShell();
  fake.on("list_versions", []).on("list_audio", []).on("list_sources", []);
});

afterEach(() => {
  vi.useRealTimers();
});

function makeWorkspace(article: Article, over: Partial<WorkspaceState> = {}): Workspace {
  const nothing = () => Promise.resolve();
  return {
    state: {
      article, list: [article], saveStatus: "idle", error: "", saveError: "", cleanupError: "", notice: "",
      mediaTask: null, locked: false, preview: null, generating: new Set(), pending: false, ...over,
    },
    subscribe: () => () => undefined,
    edit: vi.fn(), openArticle: nothing, createArticle: nothing, queue: nothing, retrySave: nothing, saveCopy: nothing,
    display: vi.fn(), refreshMedia: nothing, remove: nothing, cleanup: nothing, prepareDraft: vi.fn(nothing),
    closePreview: vi.fn(), generate: nothing, restore: vi.fn(nothing), exportMarkdown: nothing, showError: vi.fn(),
    clearError: vi.fn(), clearNotice: vi.fn(), setMediaTask: vi.fn(), setModelWorking: vi.fn(), awaitModel: () => () => undefined,
  };
}

const selectedTab = () => screen.getAllByRole("tab").find((t) => t.getAttribute("aria-selected") === "true")?.textContent;
const generateButton = () => screen.getByRole("button", { name: /生成初稿|重新改编|正在改编/ }) as HTMLButtonElement;

describe("article sheet", () => {
  it.each([
    { markdown: "", pendingRecording: null, tab: "原始素材", count: "0 字", feedback: false, button: "生成初稿" },
    { markdown: "   ", pendingRecording: null, tab: "文章", count: "0 字", feedback: false, button: "生成初稿" },
    { markdown: "x", pendingRecording: null, tab: "文章", count: null, feedback: true, button: "重新改编" },
    { markdown: "x", pendingRecording: "f1", tab: "原始素材", count: "1 字", feedback: false, button: "重新改编" },
  ])("markdown $markdown with recording $pendingRecording opens on $tab", (c) => {
    const article = makeArticle("a", { source: " a😀 ", markdown: c.markdown, pendingRecording: c.pendingRecording });
    render(<ArticleSheet article={article} workspace={makeWorkspace(article)} />);
    expect(selectedTab()).toBe(c.tab);
    const count = c.tab === "原始素材" ? "3 字" : c.count;
    if (count) expect(screen.getByText(count)).toBeTruthy();
    expect(screen.queryByRole("textbox", { name: "修改意见" }) !== null).toBe(c.feedback);
    expect(generateButton().textContent).toBe(c.button);
    expect(generateButton().disabled).toBe(false);
  });

  it.each([
    ["a blank source", { source: " \n " }, {}],
    ["locked", {}, { locked: true }],
    ["a draft in flight", {}, { pending: true }],
    ["an audio task", {}, { mediaTask: "recording" as const }],
  ])("does not generate with %s", (_, fields: Partial<Article>, over: Partial<WorkspaceState>) => {
    const article = makeArticle("a", { source: "s", ...fields });
    render(<ArticleSheet article={article} workspace={makeWorkspace(article, over)} />);
    expect(generateButton().disabled).toBe(true);
    if (over.pending) expect(generateButton().textContent).toBe("正在改编");
  });

  it("brings the article tab forward when a new draft arrives, and focuses an empty source at open", async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime, delay: null });
    const article = makeArticle("a");
    const view = render(<ArticleSheet article={article} workspace={makeWorkspace(article)} />);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "原始素材" }));
    await user.click(screen.getByRole("tab", { name: "历史版本" }));
    const drafted = { ...article, source: "s", markdown: "m", draftId: "v1" };
    view.rerender(<ArticleSheet article={drafted} workspace={makeWorkspace(drafted)} />);
    expect(selectedTab()).toBe("文章");
    // The same draft again leaves the chosen tab alone.
    await user.click(screen.getByRole("tab", { name: "原始素材" }));
    view.rerender(<ArticleSheet article={{ ...drafted, markdown: "m2" }} workspace={makeWorkspace(drafted)} />);
    expect(selectedTab()).toBe("原始素材");
    view.unmount();
    const written = makeArticle("b", { source: "s" });
    render(<ArticleSheet article={written} workspace={makeWorkspace(written)} />);
    expect(document.activeElement).toBe(document.body);
  });

  it("keeps the source tab mounted and disables the other tabs during an audio task", async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime, delay: null });
    const article = makeArticle("a", { source: "s", markdown: "m" });
    const view = render(<ArticleSheet article={article} workspace={makeWorkspace(article)} />);
    expect(screen.getByRole("region", { name: "本地录音", hidden: true })).toBeTruthy();
    await user.click(screen.getByRole("tab", { name: "原始素材" }));
    const panel = screen.getByRole("region", { name: "本地录音" });
    await user.click(screen.getByRole("tab", { name: "文章" }));
    expect(screen.getByRole("region", { name: "本地录音", hidden: true })).toBe(panel);
    await user.click(screen.getByRole("tab", { name: "原始素材" }));
    view.rerender(<ArticleSheet article={article} workspace={makeWorkspace(article, { mediaTask: "recording" })} />);
    expect(screen.getByRole("tab", { name: "文章" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("tab", { name: "历史版本" }).hasAttribute("disabled")).toBe(true);
  });

  it("offers to keep non-blank feedback as a preference and edits through actions", async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime, delay: null });
    const article = makeArticle("a", { source: "s", markdown: "m", feedback: "  " });
    const workspace = makeWorkspace(article);
    const view = render(<ArticleSheet article={article} workspace={workspace} />);
    expect(screen.queryByRole("button", { name: "将这条意见保存为写作偏好" })).toBeNull();
    await user.type(screen.getByRole("textbox", { name: "修改意见" }), "x");
    expect(workspace.edit).toHaveBeenCalledWith({ feedback: "  x" });
    const withFeedback = { ...article, feedback: "短一点" };
    view.rerender(<ArticleSheet article={withFeedback} workspace={makeWorkspace(withFeedback)} />);
    expect(screen.getByRole("button", { name: "将这条意见保存为写作偏好" })).toBeTruthy();
  });

  it("grows the feedback box with its content between 44 and 122 px", () => {
    const lines = (box: HTMLTextAreaElement) => box.value.split("\n").length;
    const spy = vi.spyOn(HTMLTextAreaElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLTextAreaElement) {
      return 20 + 22 * lines(this);
    });
    const heights = ["m", "a\nb", "1\n2\n3\n4\n5\n6"].map((feedback) => {
      const article = makeArticle("a", { source: "s", markdown: "m", feedback });
      const view = render(<ArticleSheet article={article} workspace={makeWorkspace(article)} />);
      const height = (screen.getByRole("textbox", { name: "修改意见" }) as HTMLTextAreaElement).style.height;
      view.unmount();
      return height;
    });
    spy.mockRestore();
    expect(heights).toEqual(["44px", "64px", "122px"]);
  });
});

describe("history", () => {
  it("is read when shown and again when a generation starts and ends", async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime, delay: null });
    fake.hold("list_versions");
    const article = makeArticle("a", { source: "s" });
    const view = render(<ArticleSheet article={article} workspace={makeWorkspace(article)} />);
    await user.click(screen.getByRole("tab", { name: "历史版本" }));
    expect(screen.getByRole("status").textContent).toBe("正在读取版本…");
    fake.release("list_versions", []);
    await settle();
    expect(screen.getByText("暂无历史版本")).toBeTruthy();
    for (const pending of [true, false]) {
      view.rerender(<ArticleSheet article={article} workspace={makeWorkspace(article, { pending })} />);
      fake.fail("list_versions", "读取失败。");
      await settle();
      expect(screen.getByRole("alert").textContent).toBe("读取失败。");
    }
    expect(fake.callsOf("list_versions")).toEqual([{ id: "a" }, { id: "a" }, { id: "a" }]);
  });

  it("lists versions newest first, the first open, and restores one", async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime, delay: null });
    fake.on("list_versions", [
      { id: "v2", kind: "restored", markdown: "B", questions: [], feedback: "", model: "gpt", createdAt: 2 },
      { id: "v1", kind: "generated", markdown: "", questions: ["q"], feedback: "f", model: null, createdAt: 1 },
    ]);
    const article = makeArticle("a", { source: "s" });
    const workspace = makeWorkspace(article);
    render(<ArticleSheet article={article} workspace={workspace} />);
    await user.click(screen.getByRole("tab", { name: "历史版本" }));
    await settle();
    const entries = [...document.querySelectorAll(".history details")] as HTMLDetailsElement[];
    expect(entries.map((e) => [e.open, e.querySelector("strong")?.textContent])).toEqual([
      [true, "恢复版本"],
      [false, "模型改编"],
    ]);
    expect(entries[1].querySelector(".model")?.textContent).toBe("");
    await user.click(screen.getAllByRole("button", { name: "恢复为新稿", hidden: true })[0]);
    expect(workspace.restore).toHaveBeenCalledWith("v2");
  });
});
