import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { checkVersionInRange, normalizeConstraint } from "./houdiniRange";

// The package manager's tests read the same table (tests/commands/quarn/package_commands_test.cpp).
const table = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../../tests/fixtures/houdini_ranges.json"), "utf8")) as {
  cases: [string, string, boolean][];
};

describe("a Houdini version in a published range", () => {
  it.each(table.cases)("%j in %j: %s", (houdini, range, admitted) => {
    expect(checkVersionInRange(houdini, range)).toBe(admitted);
  });

  it("pads each piece to three numbers and keeps its operator", () => {
    expect(normalizeConstraint(">= 20")).toBe(">=20.0.0");
    expect(normalizeConstraint("<21")).toBe("<21.0.0");
    expect(normalizeConstraint("^21")).toBe("^21.0.0");
    expect(normalizeConstraint("*")).toBe("*.0.0");
  });
});
