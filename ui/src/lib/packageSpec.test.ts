import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { checkProjectSpec, compareVersions, parsePackageSpec } from "./packageSpec";

describe("parsePackageSpec", () => {
  it.each([
    ["acme/wave-tools@^1.2", { creator: "acme", slug: "wave-tools", range: "^1.2" }],
    ["acme/wave-tools", { creator: "acme", slug: "wave-tools", range: null }],
    ["wave-tools@1.2.0", { creator: null, slug: "wave-tools", range: "1.2.0" }],
    ["acme/wave-tools@", { creator: "acme", slug: "wave-tools", range: null }],
  ])("%s", (spec, expected) => {
    expect(parsePackageSpec(spec)).toEqual(expected);
  });
});

describe("checkProjectSpec", () => {
  // What the form and the picker accept: creator/slug, optionally @ and a version as written or latest.
  it.each([
    ["acme/pyro-kit", { path: "acme/pyro-kit", creator: "acme", slug: "pyro-kit", version: null }],
    ["acme/pyro-kit@2.0.1", { path: "acme/pyro-kit", creator: "acme", slug: "pyro-kit", version: "2.0.1" }],
    ["acme/pyro-kit@latest", { path: "acme/pyro-kit", creator: "acme", slug: "pyro-kit", version: "latest" }],
    ["a1/b-2@1.0.0-beta.1+build.7", { path: "a1/b-2", creator: "a1", slug: "b-2", version: "1.0.0-beta.1+build.7" }],
    // Versions are taken as written: texts that are not semantic versions are versions all the same.
    ["acme/tool@2024.1", { path: "acme/tool", creator: "acme", slug: "tool", version: "2024.1" }],
    ["acme/tool@1.10", { path: "acme/tool", creator: "acme", slug: "tool", version: "1.10" }],
    ["acme/tool@2", { path: "acme/tool", creator: "acme", slug: "tool", version: "2" }],
    ["acme/tool@v2.0.1", { path: "acme/tool", creator: "acme", slug: "tool", version: "v2.0.1" }],
  ])("accepts %s", (text, spec) => {
    expect(checkProjectSpec(text)).toEqual({ ok: true, spec });
  });

  it.each([
    // Ranges, in every spelling the package manager would read as one.
    ["acme/pyro-kit@^2", "“^2” is a version range. A project pins one exact version, such as acme/pyro-kit@1.2.3, or acme/pyro-kit@latest."],
    ["acme/pyro-kit@~1.2.0", "“~1.2.0” is a version range."],
    ["acme/pyro-kit@>=1.0, <2", "“>=1.0, <2” is a version range."],
    ["acme/pyro-kit@1.x", "“1.x” is a version range."],
    ["acme/pyro-kit@*", "“*” is a version range."],
    ["acme/pyro-kit@2.x.1", "“2.x.1” is a version range."],
    ["acme/pyro-kit@=2.0.1", "“=2.0.1” is a version range."],
    ["acme/pyro-kit@1.0 || 2.0", "“1.0 || 2.0” is a version range."],
    // No version, or not a package.
    ["acme/pyro-kit@", "Add a version after the @ of “acme/pyro-kit@”, or remove the @."],
    ["pyro-kit@1.0.0", "“pyro-kit” is not a package name: write it as creator/package, such as acme/pyro-kit."],
    ["acme/fx/pyro@1.0.0", "“acme/fx/pyro” is not a package name"],
    ["@acme/pyro-kit", "“@acme” in “@acme/pyro-kit” may hold only lower-case letters, digits and inner hyphens."],
    ["Acme/pyro-kit", "“Acme” in “Acme/pyro-kit” may hold"],
    ["acme/pyro-@1.0.0", "“pyro-” in “acme/pyro-” may hold"],
    ["", "Write a package as creator/package."],
  ])("refuses %j", (text, message) => {
    const check = checkProjectSpec(text);
    expect(check.ok).toBe(false);
    expect(check.ok ? "" : check.message).toContain(message);
  });
});

describe("compareVersions", () => {
  // The package manager's tests read the same table (tests/quarn/package/semver_test.cpp).
  const table = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../../tests/fixtures/version_order.json"), "utf8")) as {
    pairs: [string, "<" | "=", string][];
  };

  it.each(table.pairs)("%s %s %s, both ways", (a, relation, b) => {
    const want = relation === "<" ? -1 : 0;
    expect(Math.sign(compareVersions(a, b))).toBe(want);
    expect(Math.sign(compareVersions(b, a))).toBe(-want || 0);
  });

  it("sorts a list as the package manager orders it", () => {
    const sorted = ["1.10.0", "1.2.0", "1.10.0-beta.10", "1.10.0-beta.2", "1.10.0-alpha", "1.10.0+b2", "1.10.0+b1"].sort(compareVersions);
    expect(sorted).toEqual(["1.2.0", "1.10.0-alpha", "1.10.0-beta.2", "1.10.0-beta.10", "1.10.0", "1.10.0+b1", "1.10.0+b2"]);
  });
});
