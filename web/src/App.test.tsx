import { act, render, screen } from "@testing-library/react";
import { App } from "./App";
import type { Shell } from "./api";

function fakeShell(answers: Record<string, () => Promise<unknown>>) {
  const closeListeners: Array<() => void> = [];
  const calls: string[] = [];
  const fake = {
    invoke: (name: string) => {
      calls.push(name);
      return answers[name] ? answers[name]() : Promise.reject(`unknown ${name}`);
    },
    channel: () => ({ __channel: 1 }),
    window: {
      label: "main",
      onCloseRequested: (listener: () => void) => {
        closeListeners.push(listener);
        return () => closeListeners.splice(closeListeners.indexOf(listener), 1);
      },
      destroy: vi.fn(() => Promise.resolve()),
    },
  } satisfies Shell;
  globalThis.__VELTO_SHELL__ = fake;
  return { fake, calls, closeListeners };
}

afterEach(() => {
  globalThis.__VELTO_SHELL__ = undefined;
});

test("outside the shell it shows the product name and calls nothing", () => {
  render(<App />);
  expect(screen.getByRole("heading", { name: "Velto" })).toBeTruthy();
  expect(screen.getByRole("button", { name: "新建文章" })).toHaveProperty("disabled", true);
});

test("lists the articles the core answers, untitled ones by the placeholder", async () => {
  const { calls } = fakeShell({
    list_articles: () =>
      Promise.resolve([
        { id: "a", title: "  第一篇 ", updatedAt: 1, pendingRecording: null },
        { id: "b", title: " ", updatedAt: 2, pendingRecording: null },
      ]),
  });
  render(<App />);
  expect(await screen.findByRole("button", { name: "第一篇" })).toBeTruthy();
  expect(screen.getByRole("button", { name: "未命名文章" })).toBeTruthy();
  expect(calls).toEqual(["list_articles"]);
});

test.each([
  ["a message string is shown as it is", "本地数据库操作失败。", "本地数据库操作失败。"],
  ["anything else gets the generic text", new Error("boom"), "操作未完成，请稍后重试。"],
])("a rejection: %s", async (_, rejection, shown) => {
  fakeShell({ list_articles: () => Promise.reject(rejection) });
  render(<App />);
  expect((await screen.findByRole("alert")).textContent).toBe(shown);
});

test("a close request destroys the window", async () => {
  const { fake, closeListeners } = fakeShell({ list_articles: () => Promise.resolve([]) });
  render(<App />);
  await act(async () => {});
  expect(closeListeners).toHaveLength(1);
  closeListeners[0]();
  expect(fake.window.destroy).toHaveBeenCalledTimes(1);
});
