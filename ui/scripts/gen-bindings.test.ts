import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { DEFAULT_CATALOGUE, DEFAULT_OUT, generateBindings } from "./gen-bindings.mjs";

const catalogue = () => JSON.parse(readFileSync(DEFAULT_CATALOGUE, "utf8"));

describe("typed bindings", () => {
  it("match the checked-in catalogue (run `npm run gen:bindings` after changing it)", () => {
    expect(readFileSync(DEFAULT_OUT, "utf8")).toBe(generateBindings(catalogue()));
  });

  it("do not depend on the order in which the catalogue lists its named types", () => {
    const shuffled = catalogue();
    shuffled.types = Object.fromEntries(Object.entries(shuffled.types).reverse());
    expect(generateBindings(shuffled)).toBe(generateBindings(catalogue()));
  });

  it("render optional keys, argument-less commands and documentation", () => {
    const text = generateBindings({
      commands: [
        { name: "read_app_log", async: true, doc: "Ends */ early?\nSecond line.", args: [{ key: "maxBytes", type: "number | null", optional: true }], result: "string" },
        { name: "get_autostart", args: [], result: "boolean" },
      ],
      events: [{ name: "session-changed-event", payload: "SessionChangedEvent" }],
      types: { SessionChangedEvent: { alias: "null" }, Empty: { fields: [] } },
    });
    expect(text).toContain("read_app_log: { args: { maxBytes?: number | null }; result: string };");
    expect(text).toContain('readAppLog(args: CommandMap["read_app_log"]["args"] = {})');
    expect(text).toContain("get_autostart: { args: Record<string, never>; result: boolean };");
    expect(text).toContain('getAutostart(): Promise<CommandMap["get_autostart"]["result"]> {\n    return invoke("get_autostart");');
    expect(text).toContain("   * Ends *\\/ early?\n   * Second line.");
    expect(text).toContain("export type Empty = Record<string, never>;");
  });
});

describe("catalogue faults", () => {
  const base = () => ({ commands: [] as unknown[], events: [] as unknown[], types: {} as Record<string, unknown> });
  const cases: Array<[string, (c: ReturnType<typeof base>) => void, string]> = [
    ["a missing section", (c) => delete (c as Partial<typeof c>).events, "catalogue: missing field `events`"],
    ["an unknown field", (c) => Object.assign(c, { extra: 1 }), "catalogue: unknown field `extra`"],
    ["a command name that is not snake_case", (c) => c.commands.push({ name: "getProjects", args: [], result: "null" }), "not a snake_case command name"],
    ["a duplicate command", (c) => c.commands.push({ name: "a", args: [], result: "null" }, { name: "a", args: [], result: "null" }), 'commands[1]: duplicate name "a"'],
    ["an argument key in snake_case", (c) => c.commands.push({ name: "a", args: [{ key: "project_id", type: "string" }], result: "null" }), "not a camelCase key"],
    ["a duplicate argument", (c) => c.commands.push({ name: "a", args: [{ key: "x", type: "string" }, { key: "x", type: "string" }], result: "null" }), 'duplicate name "x"'],
    ["a type that would break the file", (c) => c.commands.push({ name: "a", args: [], result: "string; import x" }), "not a one-line type expression"],
    ["an event name that is not kebab-case", (c) => c.events.push({ name: "SessionChanged", payload: "null" }), "not a kebab-case event name"],
    ["a type name that shadows the bindings' own", (c) => (c.types.CommandMap = { alias: "null" }), "the bindings declare this name themselves"],
    ["a record that is neither fields nor alias", (c) => (c.types.X = { kind: "struct" }), "types.X: missing field `alias`"],
  ];
  it.each(cases)("refuses %s", (_, change, message) => {
    const c = base();
    change(c);
    expect(() => generateBindings(c)).toThrow(message);
  });
});
