// The page side of the bridge between page and core. The shell injects the built script
// (main.ts) into its own page at document start, before any of the page's scripts.
//
// Calls travel as JSON text (objects handed through the message handler lose their key order);
// the core always answers an envelope, so a rejection reaches the page as the plain message
// string. The core sends channel messages and close requests through the hooks installed here.
import type { ChannelHandle, Shell, ShellWindow, Subscription } from "../shell";

export const INTERRUPTED = "后台任务中断，请重试。";

// A WebKit script message handler with a reply.
export interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

// The part of the page's window the bridge uses.
export interface BridgeWindow {
  webkit?: { messageHandlers?: { velto?: MessageHandler; veltoWindow?: MessageHandler } };
  __VELTO_SHELL__?: Shell;
  crypto: Pick<Crypto, "getRandomValues">;
  setTimeout(callback: () => void): unknown;
}

// What the core calls by script: a batch of channel messages, and a close request (true when a
// listener of the page took it).
export interface ShellHooks {
  deliver(batch: string): void;
  closeRequested(): boolean;
}

type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

function unwrap(reply: unknown): unknown {
  let envelope: Envelope | null;
  try {
    envelope = JSON.parse(String(reply)) as Envelope | null;
  } catch {
    throw INTERRUPTED;
  }
  if (envelope === null || typeof envelope !== "object") throw INTERRUPTED;
  if (envelope.ok === true) return envelope.value;
  throw typeof envelope.error === "string" ? envelope.error : INTERRUPTED;
}

// Installs the shell's interface and hooks on the window, once; none without the handlers.
export function installBridge(page: BridgeWindow): ShellHooks | undefined {
  const handlers = page.webkit?.messageHandlers;
  const callHandler = handlers?.velto, windowHandler = handlers?.veltoWindow;
  if (!callHandler || !windowHandler || page.__VELTO_SHELL__) return undefined;

  // An error of a listener goes to the page's error handlers without stopping the others.
  const report = (error: unknown) =>
    page.setTimeout(() => {
      throw error;
    });

  // Channel handles start at a random point per page, so a message meant for an earlier page
  // can never reach a listener of this one.
  const listeners = new Map<number, (message: unknown) => void>();
  const seed = new Uint32Array(1);
  page.crypto.getRandomValues(seed);
  let nextChannel = (seed[0] & 0x7fffffff) * 0x100000 + 1;

  const channel = (onMessage: (message: unknown) => void): Subscription => {
    if (typeof onMessage !== "function") throw new TypeError("channel needs a callback");
    const id = nextChannel++;
    listeners.set(id, onMessage);
    const handle: ChannelHandle = Object.freeze({ __channel: id });
    return Object.freeze({ handle, release: () => void listeners.delete(id) });
  };

  const invoke = (name: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    // The core binds the channels of a call to this page: it is told which handles it holds.
    const channels: number[] = [];
    let text: string | undefined;
    try {
      text = JSON.stringify(args, (_key, value: unknown) => {
        if (value !== null && typeof value === "object") {
          const id = (value as Partial<ChannelHandle>).__channel;
          if (typeof id === "number" && listeners.has(id)) channels.push(id);
        }
        return value;
      });
    } catch (error) {
      return Promise.reject(error);
    }
    return callHandler.postMessage(JSON.stringify([String(name), text ?? "null", channels])).then(unwrap, () => {
      throw INTERRUPTED;
    });
  };

  // Called by the core with [[handle, "<json>"], ...], in the order the core sent them.
  const deliver = (batch: string) => {
    for (const [id, text] of JSON.parse(batch) as [number, string][]) {
      const onMessage = listeners.get(id);
      if (!onMessage) continue;
      let message: unknown;
      try {
        message = JSON.parse(text);
      } catch (error) {
        report(error);
        continue;
      }
      try {
        onMessage(message);
      } catch (error) {
        report(error);
      }
    }
  };

  // The window's close button and the quit item ask the page. With no listener the core
  // closes the window itself.
  const closeListeners = new Set<() => void>();
  const closeRequested = () => {
    if (closeListeners.size === 0) return false;
    for (const listener of [...closeListeners]) {
      try {
        listener();
      } catch (error) {
        report(error);
      }
    }
    return true;
  };

  const shellWindow: ShellWindow = Object.freeze({
    label: "main",
    onCloseRequested(listener: () => void) {
      if (typeof listener !== "function") throw new TypeError("onCloseRequested needs a callback");
      // Wrapped, so that the same function registered twice is two registrations.
      const entry = () => listener();
      closeListeners.add(entry);
      return () => {
        closeListeners.delete(entry);
      };
    },
    destroy() {
      return windowHandler.postMessage("destroy").then(
        () => undefined,
        () => undefined,
      );
    },
  });

  const hooks: ShellHooks = Object.freeze({ deliver, closeRequested });
  Object.defineProperty(page, "__VELTO_SHELL__", { value: Object.freeze({ invoke, channel, window: shellWindow }) });
  Object.defineProperty(page, "__VELTO_SHELL_HOOKS__", { value: hooks });
  return hooks;
}
