#include "platform/shell.hpp"

namespace velto::shell {

// Runs at document start in the page, before any of its own scripts. Calls travel as JSON text
// (objects handed through the message handler lose their key order); the core always answers
// an envelope, so a rejection reaches the page as the plain message string.
const char* const PAGE_SCRIPT = R"JS((() => {
  "use strict";
  const INTERRUPTED = "后台任务中断，请重试。";
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.velto || window.__VELTO_SHELL__) return;
  const callHandler = handlers.velto, windowHandler = handlers.veltoWindow;

  // Channel handles start at a random point per page, so a message meant for an earlier page
  // can never reach a callback of this one.
  const callbacks = new Map();
  const seed = new Uint32Array(1);
  crypto.getRandomValues(seed);
  let nextChannel = (seed[0] & 0x7fffffff) * 0x100000 + 1;

  const channel = (onMessage) => {
    if (typeof onMessage !== "function") throw new TypeError("channel needs a callback");
    const id = nextChannel++;
    callbacks.set(id, onMessage);
    return Object.freeze({ __channel: id });
  };

  const invoke = (name, args = {}) => {
    const channels = [];
    let text;
    try {
      text = JSON.stringify(args, (key, value) => {
        if (value !== null && typeof value === "object" && callbacks.has(value.__channel)) channels.push(value.__channel);
        return value;
      });
    } catch (error) {
      return Promise.reject(error);
    }
    if (text === undefined) text = "null";
    return callHandler.postMessage(JSON.stringify([String(name), text, channels])).then(
      (reply) => {
        let envelope;
        try {
          envelope = JSON.parse(reply);
        } catch {
          throw INTERRUPTED;
        }
        if (envelope === null || typeof envelope !== "object") throw INTERRUPTED;
        if (envelope.ok === true) return envelope.value;
        throw typeof envelope.error === "string" ? envelope.error : INTERRUPTED;
      },
      () => {
        throw INTERRUPTED;
      },
    );
  };

  const report = (error) => setTimeout(() => { throw error; });

  // Called by the core with [[handle, "<json>"], ...], in the order the core sent them.
  const deliver = (batch) => {
    for (const [id, text] of JSON.parse(batch)) {
      const onMessage = callbacks.get(id);
      if (!onMessage) continue;
      let message;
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
  const closeListeners = new Set();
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

  const current = Object.freeze({
    label: "main",
    onCloseRequested(listener) {
      if (typeof listener !== "function") throw new TypeError("onCloseRequested needs a callback");
      const entry = () => listener();
      closeListeners.add(entry);
      return () => {
        closeListeners.delete(entry);
      };
    },
    destroy() {
      return windowHandler.postMessage("destroy").then(() => undefined, () => undefined);
    },
  });

  Object.defineProperty(window, "__VELTO_SHELL__", {
    value: Object.freeze({ invoke, channel, window: current }),
  });
  Object.defineProperty(window, "__VELTO_SHELL_HOOKS__", {
    value: Object.freeze({ deliver, closeRequested }),
  });
})();
)JS";

}  // namespace velto::shell
