// The page's command table must name the core's commands with the same argument keys, or the
// page's tests (whose fake shell checks every call against it) would pass against a table the
// core does not have.
import { expect, it } from "vitest";
import source from "../../../src/commands/table.cpp?raw";
import { COMMANDS } from "../api";

it("names every command of the core with its argument keys", () => {
  const core: Record<string, string[]> = {};
  for (const m of source.matchAll(/(?:sync|async)<[^>]+>\(([^)]*)\)/g)) {
    const [name, ...keys] = [...m[1].matchAll(/"([^"]*)"/g)].map((k) => k[1]);
    core[name] = keys;
  }
  const page = Object.fromEntries(Object.entries(COMMANDS).map(([name, command]) => [name, Object.keys(command.args)]));
  expect(page).toEqual(core);
});
