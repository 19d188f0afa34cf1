import { afterEach, expect } from "vitest";
import { cleanup } from "@testing-library/react";
import { fake, removeFakeShell } from "./fakeShell";

afterEach(() => {
  cleanup();
  const violations = fake?.violations ?? [];
  removeFakeShell();
  expect(violations, "calls the core would refuse or that had no answer").toEqual([]);
});
