import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeCore, makeArticle, settle } from "../test/articles";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { MEDIA_TASK_TEXT } from "../audio/AudioPanel";
import type { Preview } from "../types";
import type { MediaTask } from "./actions";
import { CLOSE_DURING_AUDIO, CLOSE_DURING_MODEL, useWorkspaceState, useWorkspaceStore, type WorkspaceStore } from "./store";
import { SAVE_STATUS_TEXT } from "./Workspace";

let fake: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeShell();
});

afterEach(() => {
  vi.useRealTimers();
});

// The store and its state as last rendered.
const renderStore = () =>
  renderHook(() => {
    const store = useWorkspaceStore();
    return { store, state: useWorkspaceState(store) };
  });

async function start(...articles: ReturnType<typeof makeArticle>[]) {
  const core = fakeCore(fake, articles);
  const hook = renderStore();
  await settle();
  return { core, store: () => hook.result.current.store, state: () => hook.result.current.state };
}

const taskText = (task: MediaTask | null) => (task === null ? "" : MEDIA_TASK_TEXT[task]);

const previewOf = (id: string, revision = 1): Preview => ({
  id, revision, baseUrl: "https://api.example.com/v1", model: "m", materials: "{}", examples: [], omitted: [],
});

describe("a draft generation", () => {
  // B is open while A's draft is generated, or A itself is open.
  const cases = [
    {
      name: "A finished while B is open",
      open: "b", generated: "v1", applied: makeArticle("a", { title: "", markdown: "new", draftId: "v1", revision: 2 }),
      notice: "《未命名文章》已改编完成。", error: "", first: "a",
    },
    {
      name: "A finished while A is open",
      open: "a", generated: "v1", applied: makeArticle("a", { markdown: "new", draftId: "v1", revision: 2 }),
      notice: "", error: "", first: "a",
    },
    { name: "apply kept the edits", open: "b", generated: "v1", applied: null, notice: "已保留当前修改，新稿已存入历史版本。", error: "", first: "b" },
    { name: "the article is gone", open: "b", generated: null, applied: undefined, notice: "", error: "", first: "b" },
    { name: "generation failed", open: "b", generated: "模型服务无响应。", applied: undefined, notice: "", error: "模型服务无响应。", first: "b" },
  ] as const;

  it.each(cases)("$name", async (c) => {
    const order = c.open === "b" ? ["b", "a"] : ["a", "b"];
    const { store, state } = await start(...order.map((id) => makeArticle(id, { title: id.toUpperCase(), source: "s" })));
    fake.hold("generate_draft").on("prepare_draft", previewOf("a"));
    if (c.applied !== undefined) fake.on("apply_draft", c.applied);
    await act(() => store().prepareDraft());
    let done!: Promise<void>;
    act(() => {
      done = store().generate(previewOf("a"));
    });
    expect(state().preview).toBeNull();
    expect(state().pending).toBe(c.open === "a");
    if (c.error) fake.fail("generate_draft", c.generated);
    else fake.release("generate_draft", c.generated);
    await act(() => done);
    expect(fake.callsOf("apply_draft")).toEqual(c.applied === undefined ? [] : [{ id: "a", version: "v1" }]);
    expect(state().pending).toBe(false);
    expect(state().notice).toBe(c.notice);
    expect(state().error).toBe(c.error);
    expect(state().article?.id).toBe(c.open);
    expect(state().list[0].id).toBe(c.first);
    if (c.open === "a" && c.applied) {
      expect(state().article?.markdown).toBe("new");
      expect(SAVE_STATUS_TEXT[state().saveStatus]).toBe("已保存");
    }
  });
});

describe("refreshMedia", () => {
  it("takes over only the pending recording and update time, keeping unsaved edits", async () => {
    const { core, store, state } = await start(makeArticle("b"), makeArticle("a", { title: "A" }));
    await act(() => store().openArticle("a"));
    act(() => store().edit({ source: "typed" }));
    core.store.set("a", makeArticle("a", { title: "A", source: "", updatedAt: 99, pendingRecording: "f1", revision: 1 }));
    await act(() => store().refreshMedia("a"));
    expect(state().article).toEqual(
      expect.objectContaining({ source: "typed", updatedAt: 99, pendingRecording: "f1", revision: 1 }),
    );
    expect(SAVE_STATUS_TEXT[state().saveStatus]).toBe("未保存");
    expect(state().list[0]).toEqual(expect.objectContaining({ id: "a", title: "A", pendingRecording: "f1" }));
    await settle(450);
    expect(fake.callsOf("save_article").map((s) => s.fields.source)).toEqual(["typed"]);
  });
});

describe("the close rule", () => {
  it("refuses while an audio task runs or the model dialog works, then closes", async () => {
    const { store, state } = await start(makeArticle("a"));
    act(() => store().edit({ title: "t" }));
    for (const busy of [
      () => store().setMediaTask("recording"),
      () => store().setModelWorking(true),
    ]) {
      act(busy);
      act(() => void fake.requestClose());
      await settle();
      expect(state().error).toBe(CLOSE_DURING_AUDIO);
      expect(fake.destroyed).toBe(0);
      expect(fake.callsOf("save_article")).toEqual([]);
      act(() => {
        store().setMediaTask(null);
        store().setModelWorking(false);
        store().clearError();
      });
    }
    act(() => void fake.requestClose());
    await settle();
    expect(fake.names().slice(-1)).toEqual(["save_article"]);
    expect(fake.destroyed).toBe(1);
  });

  // Each sends a request to the writing model and returns what delivers its answer.
  const requests = [
    {
      name: "a draft generation",
      send: (store: WorkspaceStore) => {
        fake.hold("generate_draft").on("apply_draft", makeArticle("a", { markdown: "new", draftId: "v1", revision: 2 }));
        const done = store.generate(previewOf("a"));
        return async () => {
          fake.release("generate_draft", "v1");
          await done;
        };
      },
    },
    {
      name: "a style extraction",
      send: (store: WorkspaceStore) => {
        const answered = store.awaitModel();
        return async () => answered();
      },
    },
  ];

  it.each(requests)("refuses while $name waits for its answer, and closes once it is stored", async ({ send }) => {
    const { store, state } = await start(makeArticle("a", { source: "s" }));
    let answer!: () => Promise<void>;
    act(() => {
      answer = send(store());
    });
    act(() => void fake.requestClose());
    await settle();
    expect(state().error).toBe(CLOSE_DURING_MODEL);
    expect(fake.destroyed).toBe(0);
    act(() => store().clearError());
    await act(answer);
    await settle();
    act(() => void fake.requestClose());
    await settle();
    expect(state().error).toBe("");
    expect(fake.destroyed).toBe(1);
  });

  it("an audio task is named first when a model request is out too", async () => {
    const { store, state } = await start(makeArticle("a"));
    act(() => {
      store().awaitModel();
      store().setMediaTask("recording");
    });
    act(() => void fake.requestClose());
    await settle();
    expect(state().error).toBe(CLOSE_DURING_AUDIO);
  });

  it("reads the audio task as set, before React renders again", async () => {
    const { store, state } = await start(makeArticle("a"));
    act(() => {
      // Inside act nothing renders until the callback returns.
      store().setMediaTask("importing");
      expect(taskText(store().state.mediaTask)).toBe("正在导入");
      expect(taskText(state().mediaTask)).toBe("");
    });
    expect(taskText(state().mediaTask)).toBe("正在导入");
  });

  it("stops listening and drops the autosave when the workspace goes away", async () => {
    fakeCore(fake, [makeArticle("a")]);
    const hook = renderStore();
    await settle();
    act(() => hook.result.current.store.edit({ title: "t" }));
    hook.unmount();
    expect(fake.requestClose()).toBe(0);
    await settle(1000);
    expect(fake.callsOf("save_article")).toEqual([]);
  });
});

describe("the queue", () => {
  it("runs operations one after another in the order queued, locked throughout", async () => {
    const { store, state } = await start(makeArticle("a"));
    const log: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let first!: Promise<void>;
    let second!: Promise<void>;
    act(() => {
      first = store().queue(async () => {
        log.push("first starts");
        await gate;
        log.push("first ends");
      });
      second = store().queue(() => {
        log.push("second");
        throw "出错了。";
      });
    });
    expect(state().locked).toBe(true);
    await settle();
    expect(log).toEqual(["first starts"]);
    release();
    await act(() => Promise.all([first, second]));
    expect(log).toEqual(["first starts", "first ends", "second"]);
    expect(state().locked).toBe(false);
    expect(state().error).toBe("出错了。");
  });
});
