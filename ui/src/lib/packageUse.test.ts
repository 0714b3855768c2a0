import { describe, expect, it } from "vitest";
import { parseUseSpec, usageCount } from "./packageUse";

describe("which installed versions a project uses", () => {
  it("splits a spec at its last @, unless that is its first character", () => {
    expect(parseUseSpec("acme/tools@1.2.0")).toEqual({ creator: "acme", slug: "tools", version: "1.2.0" });
    expect(parseUseSpec("acme/tools@latest")).toEqual({ creator: "acme", slug: "tools", version: null });
    expect(parseUseSpec(" acme/tools@ ")).toEqual({ creator: "acme", slug: "tools", version: null });
    expect(parseUseSpec("tools")).toEqual({ creator: null, slug: "tools", version: null });
    expect(parseUseSpec("@acme/tools")).toEqual({ creator: "@acme", slug: "tools", version: null });
    expect(parseUseSpec("@acme/tools@2.0.0")).toEqual({ creator: "@acme", slug: "tools", version: "2.0.0" });
  });

  // The store as it lists its packages: by slug, several versions of one package side by side.
  const store = [
    { name: "tools", version: "1.2.0" },
    { name: "tools", version: "1.10.0" },
    { name: "tools", version: "1.10.0-beta.2" },
    { name: "kit", version: "2024.1" },
    { name: "kit", version: "2024.10" },
  ];
  const count = (name: string, version: string, ...projects: string[][]) => usageCount({ name, version }, projects, store);

  it.each([
    // An exact version uses that version only, never a neighbour a range would have admitted.
    ["an exact version", "acme/tools@1.2.0", "tools", "1.2.0", 1],
    ["an exact version, another installed one", "acme/tools@1.2.0", "tools", "1.10.0", 0],
    // None, or "latest", uses the newest the store holds, by version order and not by text.
    ["no version", "acme/tools", "tools", "1.10.0", 1],
    ["no version, an older one", "acme/tools", "tools", "1.2.0", 0],
    ["latest, over a pre-release of the same version", "acme/tools@latest", "tools", "1.10.0-beta.2", 0],
    ["latest of versions that are not semantic", "studio/kit@latest", "kit", "2024.10", 1],
    // A range names no installable version: the sync cannot install it, so it uses nothing.
    ["a range", "acme/tools@^1.2", "tools", "1.10.0", 0],
    ["a slug alone", "tools@1.2.0", "tools", "1.2.0", 1],
    ["another package whose name starts the same", "acme/tools-extra@1.2.0", "tools", "1.2.0", 0],
  ])("%s", (_, spec, name, version, expected) => {
    expect(count(name, version, [spec])).toBe(expected);
  });

  it("counts projects, not specs, and compares creators only where the store names one", () => {
    expect(count("tools", "1.10.0", ["acme/tools", "acme/tools@latest"], ["acme/tools@1.2.0"], ["other/tools"])).toBe(2);
    expect(usageCount({ name: "acme/tools", version: "1.2.0" }, [["other/tools@1.2.0"], ["acme/tools@1.2.0"]], [{ name: "acme/tools", version: "1.2.0" }])).toBe(1);
  });
});
