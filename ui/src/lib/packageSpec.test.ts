import { describe, expect, it } from "vitest";
import { checkProjectSpec, compareVersions, parsePackageSpec, rangeAdmits, specResolvesTo } from "./packageSpec";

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

describe("rangeAdmits", () => {
  it.each([
    // A bare version is a caret requirement.
    ["1.2.0", "1.2.0", true],
    ["1.2.0", "1.9.4", true],
    ["1.2.0", "2.0.0", false],
    ["^1.2", "1.1.9", false],
    ["^0.3", "0.3.7", true],
    ["^0.3", "0.4.0", false],
    ["=1.2.0", "1.2.1", false],
    ["~1.2.3", "1.2.9", true],
    ["~1.2.3", "1.3.0", false],
    [">=1.0, <2", "1.9.9", true],
    [">=1.0, <2", "2.0.0", false],
    ["1.x", "1.7.0", true],
    ["*", "9.9.9", true],
    // A pre-release only for a range that names one of the same version.
    ["^1.2", "1.3.0-beta.1", false],
    [">=1.3.0-beta.0", "1.3.0-beta.1", true],
    // What does not read as a range or a version is never taken as a reason to call a package unused.
    ["latest", "0.1.0", true],
    ["not a range", "1.0.0", true],
    ["^1.2", "weird", true],
  ])("%s admits %s: %s", (range, version, expected) => {
    expect(rangeAdmits(range, version)).toBe(expected);
  });
});

describe("specResolvesTo", () => {
  it.each([
    ["acme/wave-tools@^1.2", { name: "wave-tools", version: "1.2.3" }, true],
    ["acme/wave-tools@^1.2", { name: "wave-tools", version: "1.1.0" }, false],
    ["acme/wave-tools@^1.2", { name: "wave-toolkit", version: "1.2.3" }, false],
    ["acme/wave-tools@^1.2", { name: "acme/wave-tools", version: "1.2.3" }, true],
    ["acme/wave-tools@^1.2", { name: "bob/wave-tools", version: "1.2.3" }, false],
    ["acme/wave-tools", { name: "wave-tools", version: "0.0.1" }, true],
    ["acme/wave-tools@latest", { name: "wave-tools", version: "0.0.1" }, true],
    // An exact version is looked up as written.
    ["acme/pyro-kit@2.0.1", { name: "pyro-kit", version: "2.0.1" }, true],
    ["acme/pyro-kit@2.0.1", { name: "pyro-kit", version: "2.3.0" }, false],
  ])("%s → %j: %s", (spec, pkg, expected) => {
    expect(specResolvesTo(spec, pkg)).toBe(expected);
  });
});

describe("checkProjectSpec", () => {
  // What the form and the picker accept: creator/slug, optionally @ and an exact version or latest.
  it.each([
    ["acme/pyro-kit", { path: "acme/pyro-kit", creator: "acme", slug: "pyro-kit", version: null }],
    ["acme/pyro-kit@2.0.1", { path: "acme/pyro-kit", creator: "acme", slug: "pyro-kit", version: "2.0.1" }],
    ["acme/pyro-kit@latest", { path: "acme/pyro-kit", creator: "acme", slug: "pyro-kit", version: "latest" }],
    ["a1/b-2@1.0.0-beta.1+build.7", { path: "a1/b-2", creator: "a1", slug: "b-2", version: "1.0.0-beta.1+build.7" }],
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
    ["acme/pyro-kit@2", "“2” is a version range."],
    ["acme/pyro-kit@2.0", "“2.0” is a version range."],
    ["acme/pyro-kit@=2.0.1", "“=2.0.1” is a version range."],
    // Not a version at all, or not a package.
    ["acme/pyro-kit@v2.0.1", "“v2.0.1” is not a version: write an exact one, such as acme/pyro-kit@1.2.3, or acme/pyro-kit@latest."],
    ["acme/pyro-kit@Latest", "“Latest” is not a version"],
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
  it("orders versions as the package manager does", () => {
    const sorted = ["1.10.0", "1.2.0", "1.10.0-beta.10", "1.10.0-beta.2", "1.10.0-alpha", "1.10.0+b2", "1.10.0+b1"].sort(compareVersions);
    expect(sorted).toEqual(["1.2.0", "1.10.0-alpha", "1.10.0-beta.2", "1.10.0-beta.10", "1.10.0", "1.10.0+b1", "1.10.0+b2"]);
    // Texts that are not semantic versions compare as plain text.
    expect(compareVersions("2024.1", "2024.10")).toBeLessThan(0);
  });
});
