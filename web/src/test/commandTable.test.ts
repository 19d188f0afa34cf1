// The fake shell checks calls against a copy of the core's command table: the copy must name the
// same commands with the same argument keys, or the page's tests would pass against a table the
// core does not have.
import { expect, it } from "vitest";
import source from "../../../src/commands/table.cpp?raw";
import { COMMAND_TABLE } from "./commandTable";

it("names every command of the core with its argument keys", () => {
  const core: Record<string, string[]> = {};
  for (const m of source.matchAll(/(?:sync|async)<[^>]+>\(([^)]*)\)/g)) {
    const [name, ...keys] = [...m[1].matchAll(/"([^"]*)"/g)].map((k) => k[1]);
    core[name] = keys;
  }
  expect(Object.keys(core)).toHaveLength(38);
  const page = Object.fromEntries(Object.entries(COMMAND_TABLE).map(([name, keys]) => [name, Object.keys(keys)]));
  expect(page).toEqual(core);
});
