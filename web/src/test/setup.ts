import { afterEach, expect, vi } from "vitest";
import { cleanup } from "@testing-library/react";
import { fake, removeFakeShell } from "./fakeShell";

// After each event Testing Library waits on a 0 ms timer, which it only advances under fake timers
// when it finds jest's timer API; without it every user-event call hangs with vi.useFakeTimers().
Object.assign(globalThis, { jest: { advanceTimersByTime: (ms: number) => vi.advanceTimersByTime(ms) } });

afterEach(() => {
  cleanup();
  const violations = fake?.violations ?? [];
  removeFakeShell();
  expect(violations, "calls the core would refuse or that had no answer").toEqual([]);
});
