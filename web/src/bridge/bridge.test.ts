import { describe, expect, it } from "vitest";
import type { Shell } from "../shell";
import { installBridge, INTERRUPTED, type BridgeWindow, type MessageHandler } from "./bridge";

// A page with WebKit's two handlers: calls are recorded and answered by `reply`; errors that the
// bridge reports on a timer are collected.
function page(
  reply: (message: string) => Promise<unknown> = () => Promise.resolve('{"ok":true,"value":null}'),
  seed = 7,
) {
  const posted: unknown[][] = [];
  const windowPosts: string[] = [];
  const reported: unknown[] = [];
  let windowReply: Promise<unknown> = Promise.resolve(null);
  const velto: MessageHandler = {
    postMessage(message) {
      posted.push(JSON.parse(message) as unknown[]);
      return reply(message);
    },
  };
  const veltoWindow: MessageHandler = {
    postMessage(message) {
      windowPosts.push(message);
      return windowReply;
    },
  };
  const target: BridgeWindow = {
    webkit: { messageHandlers: { velto, veltoWindow } },
    crypto: { getRandomValues: <T extends ArrayBufferView | null>(array: T) => (new Uint32Array(array!.buffer).fill(seed), array) },
    setTimeout(callback) {
      try {
        callback();
      } catch (error) {
        reported.push(error);
      }
      return 0;
    },
  };
  const hooks = installBridge(target)!;
  const shell = target.__VELTO_SHELL__!;
  return {
    shell,
    hooks,
    posted,
    windowPosts,
    reported,
    failWindow: () => (windowReply = Promise.reject(new Error("gone"))),
    target,
  };
}

const batch = (...messages: [number, unknown][]) =>
  JSON.stringify(messages.map(([id, m]) => [id, typeof m === "string" && m.startsWith("!") ? m.slice(1) : JSON.stringify(m)]));

describe("page bridge", () => {
  it("posts the command as JSON text and answers with the envelope's value or message", async () => {
    const cases: [unknown, { value: unknown } | { error: unknown }][] = [
      ['{"ok":true,"value":{"b":1,"a":[2]}}', { value: { b: 1, a: [2] } }],
      ['{"ok":true,"value":null}', { value: null }],
      ['{"ok":false,"error":"这篇文章正在改编中。"}', { error: "这篇文章正在改编中。" }],
      ['{"ok":false,"error":{"message":"x"}}', { error: INTERRUPTED }],
      ["not json", { error: INTERRUPTED }],
      ["null", { error: INTERRUPTED }],
      ['"text"', { error: INTERRUPTED }],
      // A reply never answered resolves with nothing: that is no success.
      [undefined, { error: INTERRUPTED }],
    ];
    for (const [reply, expected] of cases) {
      const { shell, posted } = page(() => Promise.resolve(reply));
      const outcome = await shell.invoke("open_article", { id: "a1" }).then(
        (value) => ({ value }),
        (error: unknown) => ({ error }),
      );
      expect(outcome, String(reply)).toEqual(expected);
      expect(posted).toEqual([["open_article", '{"id":"a1"}', []]]);
    }
  });

  it("rejects with the plain message when the handler fails, and without posting what JSON cannot carry", async () => {
    const { shell, posted } = page(() => Promise.reject(new Error("web process gone")));
    await expect(shell.invoke("cancel_audio")).rejects.toBe(INTERRUPTED);
    expect(posted).toEqual([["cancel_audio", "{}", []]]);

    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(shell.invoke("save_copy", { fields: cyclic })).rejects.toBeInstanceOf(TypeError);
    await expect(shell.invoke("save_copy", { n: 1n })).rejects.toBeInstanceOf(TypeError);
    expect(posted).toHaveLength(1);
  });

  it("delivers channel messages in order to their listeners until each is released", async () => {
    const { shell, hooks, posted, reported } = page();
    const got: unknown[] = [];
    const a = shell.channel((m) => got.push(["a", m]));
    const b = shell.channel((m) => {
      if (m === "boom") throw new Error("listener");
      got.push(["b", m]);
    });
    expect(a.handle.__channel).not.toBe(b.handle.__channel);

    // Only the page's own handles are named to the core, wherever they sit in the arguments.
    await shell.invoke("play_audio", { progress: a.handle, nested: [{ h: b.handle }], foreign: { __channel: 5 } });
    expect(posted[0][2]).toEqual([a.handle.__channel, b.handle.__channel]);
    expect(JSON.parse(posted[0][1] as string).progress).toEqual({ __channel: a.handle.__channel });

    const [ia, ib] = [a.handle.__channel, b.handle.__channel];
    hooks.deliver(batch([ia, 1], [ib, "boom"], [5, "lost"], [ib, 2], [ia, "!not json"], [ia, { done: true }]));
    expect(got).toEqual([["a", 1], ["b", 2], ["a", { done: true }]]);
    expect(reported).toHaveLength(2);

    a.release();
    a.release();
    hooks.deliver(batch([ia, 3], [ib, 3]));
    expect(got.slice(3)).toEqual([["b", 3]]);
    await shell.invoke("transcribe", { progress: a.handle, other: b.handle });
    expect(posted[1][2]).toEqual([ib]);
    expect(() => shell.channel(undefined as never)).toThrow(TypeError);
  });

  it("starts each page's handles at its own random point", () => {
    const first = page(undefined, 7).shell.channel(() => {}).handle.__channel;
    expect(first).toBe(7 * 0x100000 + 1);
    expect(page(undefined, 9).shell.channel(() => {}).handle.__channel).toBe(9 * 0x100000 + 1);
  });

  it("asks the page's close listeners and says whether any took the request", () => {
    const { shell, hooks, reported } = page();
    expect(hooks.closeRequested()).toBe(false);
    const calls: string[] = [];
    const listener = () => calls.push("one");
    const unlistenFirst = shell.window.onCloseRequested(listener);
    shell.window.onCloseRequested(listener);
    shell.window.onCloseRequested(() => {
      throw new Error("listener");
    });
    expect(hooks.closeRequested()).toBe(true);
    expect(calls).toEqual(["one", "one"]);
    expect(reported).toHaveLength(1);
    unlistenFirst();
    hooks.closeRequested();
    expect(calls).toHaveLength(3);
    expect(() => shell.window.onCloseRequested(null as never)).toThrow(TypeError);
  });

  it("destroys the window through its own handler and always resolves", async () => {
    const { shell, windowPosts, failWindow } = page();
    await expect(shell.window.destroy()).resolves.toBeUndefined();
    failWindow();
    await expect(shell.window.destroy()).resolves.toBeUndefined();
    expect(windowPosts).toEqual(["destroy", "destroy"]);
  });

  it("installs once, only where the shell's handlers exist, and cannot be replaced", () => {
    const bare = { crypto, setTimeout: () => 0 } as BridgeWindow;
    expect(installBridge(bare)).toBeUndefined();
    expect(bare.__VELTO_SHELL__).toBeUndefined();

    const { target, shell } = page();
    expect(installBridge(target)).toBeUndefined();
    expect(target.__VELTO_SHELL__).toBe(shell);
    expect(() => {
      (target as { __VELTO_SHELL__?: Shell }).__VELTO_SHELL__ = undefined;
    }).toThrow(TypeError);
    expect(Object.isFrozen(shell) && Object.isFrozen(shell.window)).toBe(true);
  });
});
