import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CONFLICT, fakeCore, makeArticle, settle } from "../test/articles";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import type { Article } from "../types";
import { WorkspaceView } from "./Workspace";

const settings = { baseUrl: "https://api.example.com/v1", model: "m", hasKey: true };

let fake: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  window.innerWidth = 1180;
  fake = installFakeShell();
});

afterEach(() => {
  vi.useRealTimers();
});

async function start(articles: Article[]) {
  const core = fakeCore(fake, articles);
  const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime, delay: null });
  const view = render(<WorkspaceView settings={settings} firstRun={false} onSettings={() => {}} />);
  await settle();
  return { core, user, view };
}

const sourceBox = () => screen.getByRole("textbox", { name: "原始素材" }) as HTMLTextAreaElement;
const draftBox = () => screen.getByRole("textbox", { name: "文章正文" }) as HTMLTextAreaElement;
const saves = () => fake.callsOf("save_article");

describe("autosave", () => {
  it("saves 450 ms after the last keystroke, once, with the final texts", async () => {
    const { user } = await start([makeArticle("a", { source: "s" })]);
    for (const key of "abcde") {
      await user.type(sourceBox(), key);
      await settle(100);
    }
    await settle(349);
    expect(saves()).toEqual([]);
    expect(screen.getByRole("status").textContent).toContain("未保存");
    await settle(1);
    expect(saves()).toEqual([
      { id: "a", revision: 1, fields: { title: "a", source: "sabcde", markdown: "", feedback: "" } },
    ]);
    expect(screen.getByRole("status").textContent).toContain("已保存");
    await settle(5000);
    expect(saves()).toHaveLength(1);
  });

  // The second keystroke's autosave either comes after the first save answers or waits for it.
  it.each([100, 450])("keeps typing during a save (next autosave %i ms later) and saves once more with the returned revision", async (wait) => {
    const { user } = await start([makeArticle("a")]);
    fake.hold("save_article");
    await user.type(sourceBox(), "x");
    await settle(450);
    expect(screen.getByRole("status").textContent).toContain("正在保存…");
    await user.type(sourceBox(), "y");
    await settle(wait);
    fake.unhold("save_article");
    fake.on("save_article", ({ fields }) => makeArticle("a", { ...fields, revision: 3 }));
    fake.release("save_article", makeArticle("a", { source: "x", revision: 2 }));
    await settle();
    expect(sourceBox().value).toBe("xy");
    await settle(450);
    expect(saves().map((s) => [s.revision, s.fields.source])).toEqual([[1, "x"], [2, "xy"]]);
    await settle(5000);
    expect(saves()).toHaveLength(2);
    expect(screen.getByRole("status").textContent).toContain("已保存");
  });
});

describe("operation queue", () => {
  it("starts an operation queued during a save after it, with the fields read-only at once", async () => {
    const { user } = await start([makeArticle("a", { markdown: "m" })]);
    fake.hold("save_article");
    await user.type(draftBox(), "!");
    await settle(450);
    expect(saves()).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "导出" }));
    expect(draftBox().readOnly).toBe(true);
    expect(screen.getByRole("textbox", { name: "文章标题" })).toHaveProperty("readOnly", true);
    expect(screen.getByRole("button", { name: /^a/ }).matches(":disabled")).toBe(true);
    await settle();
    expect(fake.callsOf("export_markdown")).toEqual([]);
    fake.release("save_article", makeArticle("a", { markdown: "m!", revision: 2 }));
    await settle();
    expect(fake.callsOf("export_markdown")).toEqual([{ id: "a", revision: 2 }]);
    expect(fake.names().filter((n) => n === "save_article")).toHaveLength(1);
    expect(screen.getByText("已导出 Markdown 文件。")).toBeTruthy();
    expect(draftBox().readOnly).toBe(false);
  });

  it("does not export when storing the edits first fails; 重试 saves them", async () => {
    const { user } = await start([makeArticle("a", { markdown: "m" })]);
    fake.on("save_article", () => {
      throw CONFLICT;
    });
    await user.type(draftBox(), "!");
    await user.click(screen.getByRole("button", { name: "导出" }));
    await settle();
    expect(saves()).toHaveLength(1);
    expect(fake.callsOf("export_markdown")).toEqual([]);
    expect(screen.getByRole("alert").textContent).toContain(CONFLICT);
    expect(screen.getByRole("status").textContent).toContain("未保存");
    expect(draftBox().value).toBe("m!");
    await settle(450);
    expect(saves()).toHaveLength(1);

    fake.on("save_article", ({ fields }) => makeArticle("a", { ...fields, revision: 2 }));
    await user.click(screen.getByRole("button", { name: "重试" }));
    await settle();
    expect(saves()).toHaveLength(2);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("status").textContent).toContain("已保存");
  });

  it("另存文字副本 stores the texts as a new article and opens it, without saving the original", async () => {
    const { user } = await start([makeArticle("a", { title: "A", source: "s", markdown: "m", feedback: "f" })]);
    fake.on("save_article", () => {
      throw CONFLICT;
    });
    await user.type(draftBox(), "!");
    await settle(450);
    await user.click(screen.getByRole("button", { name: "另存文字副本" }));
    await settle();
    expect(saves()).toHaveLength(1);
    expect(fake.callsOf("save_copy")).toEqual([{ fields: { title: "A", source: "s", markdown: "m!", feedback: "f" } }]);
    expect(screen.getByText("文字已另存为副本。原文和录音未改动。")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    const entries = within(screen.getByRole("navigation", { name: "我的文章" })).getAllByRole("button");
    expect(entries[0].getAttribute("aria-current")).toBe("true");
    expect(entries.map((e) => e.textContent?.slice(0, 1))).toEqual(["A", "A"]);
    await settle(2000);
    expect(saves()).toHaveLength(1);
  });
});

describe("closing the window", () => {
  it("stores pending edits and then destroys the window", async () => {
    const { user } = await start([makeArticle("a")]);
    await user.type(sourceBox(), "x");
    act(() => void fake.requestClose());
    await settle();
    expect(saves()).toHaveLength(1);
    expect(fake.destroyed).toBe(1);
  });

  it("keeps the window when storing the edits fails", async () => {
    const { user } = await start([makeArticle("a")]);
    fake.on("save_article", () => {
      throw "磁盘已满。";
    });
    await user.type(sourceBox(), "x");
    act(() => void fake.requestClose());
    await settle();
    expect(fake.destroyed).toBe(0);
    expect(screen.getByRole("alert").textContent).toContain("磁盘已满。");
    expect(screen.getByRole("button", { name: "另存文字副本" })).toBeTruthy();
  });
});

describe("closing during a style extraction", () => {
  it("is refused until the extraction's answer is in", async () => {
    const { user } = await start([makeArticle("a")]);
    fake
      .on("style_library", { samples: [{ id: "s1", title: "春游", origin: "", body: "一段", paragraphs: ["一段"] }], preferences: [] })
      .on("prepare_style", { ids: ["s1"], baseUrl: "https://api.example.com/v1", model: "m", materials: "{}" })
      .hold("extract_style");
    await user.click(screen.getByRole("button", { name: "写作风格" }));
    await user.click(screen.getByRole("tab", { name: "参考文章" }));
    await user.click(await screen.findByRole("checkbox", { name: "选择春游" }));
    await user.click(screen.getByRole("button", { name: "提取偏好" }));
    await user.click(within(await screen.findByRole("dialog", { name: "确认提取材料" })).getByRole("button", { name: "确认发送" }));
    act(() => void fake.requestClose());
    await settle();
    expect(fake.destroyed).toBe(0);
    // Shown on the desk, behind the style dialog's overlay.
    expect(screen.getByRole("alert", { hidden: true }).textContent).toBe("请等待模型回复完成，再关闭窗口。");
    fake.release("extract_style", []);
    await settle();
    act(() => void fake.requestClose());
    await settle();
    expect(fake.destroyed).toBe(1);
  });
});

describe("deletion", () => {
  it("deleting the last article cleans up audio, reads the list again and leaves the empty desk", async () => {
    const { user } = await start([makeArticle("a", { title: "  A  ", pendingRecording: "f1" })]);
    await user.click(screen.getByRole("button", { name: "删除文章" }));
    await settle();
    const dialog = screen.getByRole("dialog", {
      name: "删除这篇文章？",
      description: "《A》的素材、草稿、反馈和本地音频都会永久删除，已导出的文件不受影响。",
    });
    expect(within(dialog).getByText("2 段音频 · 1 份素材版本 · 3 份历史稿")).toBeTruthy();
    expect(within(dialog).getByRole("alert").textContent).toContain("还有一段录音待恢复，删除后无法找回。");
    const before = fake.names().length;
    await user.click(within(dialog).getByRole("button", { name: "删除" }));
    await settle();
    expect(fake.names().slice(before)).toEqual(["delete_article", "cleanup_audio", "list_articles"]);
    expect(fake.callsOf("delete_article")[0].preview).toEqual(
      expect.objectContaining({ id: "a", revision: 1, pendingRecording: "f1" }),
    );
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("heading", { name: "写下第一篇文章" })).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "我的文章" })).toBeNull();
    await user.click(screen.getByRole("button", { name: "开始写作" }));
    await settle();
    expect(fake.callsOf("create_article")).toHaveLength(1);
    expect((screen.getByRole("textbox", { name: "文章标题" }) as HTMLInputElement).value).toBe("");
  });

  it("deleting one of two opens the remaining one", async () => {
    const { user } = await start([makeArticle("a"), makeArticle("b")]);
    await user.click(screen.getByRole("button", { name: "删除文章" }));
    await settle();
    await user.click(screen.getByRole("button", { name: "删除" }));
    await settle();
    expect(fake.callsOf("open_article").map((c) => c.id)).toEqual(["a", "b"]);
    expect((screen.getByRole("textbox", { name: "文章标题" }) as HTMLInputElement).value).toBe("b");
  });
});

describe("start-up", () => {
  it("cleans up audio unqueued, then loads the list and opens its first entry", async () => {
    await start([makeArticle("b", { title: "语音笔记的第一篇" }), makeArticle("a")]);
    expect(fake.names().slice(0, 3)).toEqual(["cleanup_audio", "list_articles", "open_article"]);
    expect((screen.getByRole("textbox", { name: "文章标题" }) as HTMLInputElement).value).toBe("语音笔记的第一篇");
    expect(screen.getByRole("heading", { name: "我的文章" })).toBeTruthy();
  });

  it("shows a failed list read as the workspace error, and a failed clean-up with 重试清理", async () => {
    fakeCore(fake, []);
    fake.on("list_articles", () => {
      throw "本地数据库操作失败。";
    });
    fake.on("cleanup_audio", () => {
      throw "无法清理音频。";
    });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime, delay: null });
    render(<WorkspaceView settings={settings} firstRun={false} onSettings={() => {}} />);
    await settle();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual(["无法清理音频。", "本地数据库操作失败。"]);
    fake.on("cleanup_audio", null);
    await user.click(screen.getByRole("button", { name: "重试清理" }));
    await settle();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual(["本地数据库操作失败。"]);
    await user.click(screen.getByRole("button", { name: "关闭提示" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("article list", () => {
  it("keeps every entry a button named by what it shows, in blocks of 100", async () => {
    const day = Date.UTC(2025, 11, 21, 4);
    const articles = Array.from({ length: 250 }, (_, i) =>
      makeArticle(`a${i}`, { title: i === 1 ? "  " : `第 ${i} 篇`, updatedAt: day - i * 86_400_000, pendingRecording: i === 2 ? "f" : null }),
    );
    await start(articles);
    const list = screen.getByRole("navigation", { name: "我的文章" });
    // The blocks after the first arrive a task or two later.
    await settle();
    await settle();
    const entries = within(list).getAllByRole("button");
    expect(entries).toHaveLength(250);
    expect(entries.slice(0, 3).map((e) => e.getAttribute("aria-label"))).toEqual([
      "第 0 篇 2025/12/21",
      "未命名文章 2025/12/20",
      "第 2 篇 有录音待恢复 2025/12/19",
    ]);
    expect(entries[249].getAttribute("aria-label")).toBe("第 249 篇 2025/4/16");
    // The name is the text shown, part by part.
    for (const e of entries.slice(0, 3)) {
      const shown = [...e.children].map((c) => c.textContent).join(" ");
      expect(e.getAttribute("aria-label")).toBe(shown);
    }
    const blocks = [...list.querySelectorAll(".entry-block")] as HTMLElement[];
    expect(blocks.map((b) => [b.children.length, b.style.getPropertyValue("--entries")])).toEqual([
      [100, "100"],
      [100, "100"],
      [50, "50"],
    ]);
  });
});

describe("restore", () => {
  it("restores a version as a new draft and says so", async () => {
    const { user } = await start([makeArticle("a", { source: "s", markdown: "now", revision: 4 })]);
    fake.on("list_versions", [
      { id: "v2", kind: "generated", markdown: "", questions: ["日期对吗？"], feedback: "短一点", model: "m", createdAt: 2 },
      { id: "v1", kind: "manual", markdown: "old\ntext", questions: [], feedback: "", model: null, createdAt: 1 },
    ]);
    fake.on("restore_version", () => makeArticle("a", { source: "s", markdown: "old\ntext", revision: 5, draftId: "v3" }));
    await user.click(screen.getByRole("tab", { name: "历史版本" }));
    await settle();
    expect(screen.getByText("模型改编")).toBeTruthy();
    expect(screen.getByText("空白稿")).toBeTruthy();
    expect(screen.getByText("修改要求\u3000短一点", { normalizer: (t) => t })).toBeTruthy();
    expect(screen.getByText("待核对\u3000日期对吗？", { normalizer: (t) => t })).toBeTruthy();
    await user.click(screen.getAllByRole("button", { name: "恢复为新稿" })[1]);
    await settle();
    expect(fake.callsOf("restore_version")).toEqual([{ id: "a", revision: 4, version: "v1" }]);
    expect(screen.getByText("已恢复为新版本。")).toBeTruthy();
    expect(screen.getByText("已保存")).toBeTruthy();
    expect(draftBox().value).toBe("old\ntext");
  });
});

describe("narrow layout", () => {
  it("turns the list into a closed drawer below 800 px and back into the aside", async () => {
    window.innerWidth = 1000;
    const { user } = await start([makeArticle("a", { title: "A" }), makeArticle("b", { title: "B" })]);
    const toggle = screen.getByRole("button", { name: "文章列表" });
    expect(screen.getByRole("complementary")).toBeTruthy();
    expect(toggle.getAttribute("aria-expanded")).toBe("true");

    window.innerWidth = 700;
    fireEvent(window, new Event("resize"));
    expect(screen.queryByRole("complementary")).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toggle.getAttribute("aria-expanded")).toBe("false");

    await user.click(toggle);
    const drawer = screen.getByRole("dialog", { name: "文章列表" });
    await user.click(within(drawer).getByRole("button", { name: /^B/ }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect((screen.getByRole("textbox", { name: "文章标题" }) as HTMLInputElement).value).toBe("B");

    window.innerWidth = 1000;
    fireEvent(window, new Event("resize"));
    expect(screen.getByRole("complementary")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "文章列表" }));
    expect(screen.queryByRole("complementary")).toBeNull();
  });
});
