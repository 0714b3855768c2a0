// @vitest-environment node
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { ASSISTANT_ONLY_COMMANDS } from "./assistantOnly";

const SRC = resolve(import.meta.dirname);

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "test" ? [] : sources(path);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) && name !== "bindings.ts" && name !== "assistantOnly.ts" ? [path] : [];
  });
}

const camel = (name: string) => name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

describe("the window's reach", () => {
  const bindings = readFileSync(join(SRC, "bindings.ts"), "utf8");
  const map = bindings.slice(bindings.indexOf("export interface CommandMap {"), bindings.indexOf("export type CommandName"));
  const names = [...map.matchAll(/^ {2}([a-z0-9_]+): \{/gm)].map((m) => m[1] as string);
  const code = sources(SRC).map((path) => readFileSync(path, "utf8")).join("\n");
  const called = (name: string) => new RegExp(`\\.${camel(name)}\\b|"${name}"`).test(code);

  it("calls every command but the assistant's own, and those it leaves to the assistant it never calls", () => {
    expect(names.length).toBeGreaterThan(100);
    const uncalled = names.filter((n) => !called(n));
    expect(uncalled.sort()).toEqual([...ASSISTANT_ONLY_COMMANDS].sort());
  });
});
