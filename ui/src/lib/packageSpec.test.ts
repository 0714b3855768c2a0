import { describe, expect, it } from "vitest";
import { parsePackageSpec, rangeAdmits, specResolvesTo } from "./packageSpec";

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
  ])("%s → %j: %s", (spec, pkg, expected) => {
    expect(specResolvesTo(spec, pkg)).toBe(expected);
  });
});
