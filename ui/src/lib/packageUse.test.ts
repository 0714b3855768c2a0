import { describe, expect, it } from "vitest";
import { installedVersionFor, parseUseSpec, specState, usageCount, type Published } from "./packageUse";

describe("which installed version a spec uses", () => {
  it("splits a spec at its last @ and tells versions, latest and ranges apart", () => {
    expect(parseUseSpec("acme/tools@1.2.0").wanted).toEqual({ kind: "exact", version: "1.2.0" });
    expect(parseUseSpec("studio/kit@2024.1").wanted).toEqual({ kind: "exact", version: "2024.1" });
    expect(parseUseSpec("acme/tools@latest").wanted).toEqual({ kind: "highest" });
    expect(parseUseSpec(" acme/tools@ ").wanted).toEqual({ kind: "first" });
    expect(parseUseSpec("acme/tools@^1.0").wanted).toEqual({ kind: "range", range: "^1.0" });
    expect(parseUseSpec("@acme/tools@2.0.0")).toMatchObject({ creator: "@acme", slug: "tools", path: "@acme/tools" });
  });

  // The store: several versions of one package side by side.
  const store = [
    { name: "tools", version: "1.0.0" },
    { name: "tools", version: "1.10.0" },
    { name: "tools", version: "2.0.0" },
    { name: "kit", version: "2024.1" },
    { name: "kit", version: "2024.10" },
  ];
  const OLDEST_FIRST = ["1.0.0", "1.2.0", "1.10.0", "2.0.0"];
  const NEWEST_FIRST = [...OLDEST_FIRST].reverse();
  const used = (spec: string, published: Published | undefined) =>
    store.filter((pkg) => usageCount(pkg, [[spec]], () => published) > 0).map((pkg) => `${pkg.name}@${pkg.version}`);

  it.each([
    // No version: what the sync pins, the first version in the registries' order.
    ["acme/tools", OLDEST_FIRST, ["tools@1.0.0"]],
    ["acme/tools", NEWEST_FIRST, ["tools@2.0.0"]],
    // latest: the highest, whatever the order.
    ["acme/tools@latest", OLDEST_FIRST, ["tools@2.0.0"]],
    ["acme/tools@latest", NEWEST_FIRST, ["tools@2.0.0"]],
    ["studio/kit@latest", ["2024.1", "2024.10"], ["kit@2024.10"]],
    // An exact version: exactly that text, never a neighbour.
    ["acme/tools@1.10.0", NEWEST_FIRST, ["tools@1.10.0"]],
    ["studio/kit@2024.1", null, ["kit@2024.1"]],
    // A version the sync pins but the store does not hold: no installed one is used.
    ["acme/tools", ["1.2.0", "2.0.0"], []],
    // A range installs nothing, so it uses nothing.
    ["acme/tools@^1.0", NEWEST_FIRST, []],
    // The registries could not be asked (or have not answered yet): every installed version counts.
    ["acme/tools", null, ["tools@1.0.0", "tools@1.10.0", "tools@2.0.0"]],
    ["acme/tools@latest", undefined, ["tools@1.0.0", "tools@1.10.0", "tools@2.0.0"]],
    ["other/tools-extra", null, []],
  ])("%s over %j uses %j", (spec, published, expected) => {
    expect(used(spec, published)).toEqual(expected);
  });

  it("counts projects, not specs, and compares creators only where the store names one", () => {
    const count = usageCount({ name: "tools", version: "2.0.0" }, [["acme/tools", "acme/tools@latest"], ["acme/tools@1.0.0"], ["other/tools@2.0.0"]], () => NEWEST_FIRST);
    expect(count).toBe(2);
    expect(usageCount({ name: "acme/tools", version: "1.0.0" }, [["other/tools@1.0.0"], ["acme/tools@1.0.0"]], () => null)).toBe(1);
  });

  it("tells a card whether a spec is ready, missing or cannot be installed as written", () => {
    expect(specState("acme/tools", store, () => ["1.2.0"])).toBe("missing");
    expect(specState("acme/tools", store, () => NEWEST_FIRST)).toBe("ready");
    expect(specState("acme/tools@^1.0", store, () => NEWEST_FIRST)).toBe("notInstallable");
    expect(specState("acme/wave@1.0.0", store, () => null)).toBe("missing");
  });

  it("names the installed version a command should run", () => {
    expect(installedVersionFor("acme/tools", store, OLDEST_FIRST)).toBe("1.0.0");
    expect(installedVersionFor("acme/tools@latest", store, ["1.0.0", "3.0.0"])).toBeNull();
    expect(installedVersionFor("acme/tools", store, null)).toBe("2.0.0");
  });
});
