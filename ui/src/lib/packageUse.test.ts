import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { err, installFakeBridge, ok } from "../test/fakeBridge";
import {
  askPublished,
  fetchPublished,
  installedVersionFor,
  outagePick,
  parseUseSpec,
  pinnedBuild,
  specState,
  specUnsuited,
  usageCount,
  type Published,
  type PublishedBuild,
  type RegistryAnswer,
} from "./packageUse";

const builds = (...versions: (string | [string, string])[]): PublishedBuild[] =>
  versions.map((v) => (typeof v === "string" ? { version: v, houdiniCompat: null } : { version: v[0], houdiniCompat: v[1] }));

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
    { name: "kit", version: "2024.9" },
    { name: "kit", version: "2024.10" },
  ];
  const OLDEST_FIRST = builds("1.0.0", "1.2.0", "1.10.0", "2.0.0");
  const NEWEST_FIRST = [...OLDEST_FIRST].reverse();
  // The highest build was yanked: the registries' list leaves it out.
  const YANKED_HIGHEST = builds("1.0.0", "1.10.0");
  // 2.0.0 is for Houdini 21 only; the older builds for 20.x.
  const RANGED_NEWEST_FIRST = builds(["2.0.0", ">=21.0"], ["1.10.0", ">=20.0, <21"], "1.0.0");
  const RANGED_OLDEST_FIRST = [...RANGED_NEWEST_FIRST].reverse();
  const ONLY_21 = builds(["2.0.0", ">=21.0"], ["1.10.0", "^21"]);
  const used = (spec: string, published: Published | undefined, houdini = "20.5.410") =>
    store.filter((pkg) => usageCount(pkg, [{ specs: [spec], houdiniVersion: houdini }], () => published) > 0).map((pkg) => `${pkg.name}@${pkg.version}`);

  it.each<[string, Published | undefined, string, string[]]>([
    // No version: the first build in the registries' order that suits the project's Houdini.
    ["acme/tools", OLDEST_FIRST, "20.5", ["tools@1.0.0"]],
    ["acme/tools", NEWEST_FIRST, "20.5", ["tools@2.0.0"]],
    ["acme/tools", YANKED_HIGHEST, "20.5", ["tools@1.0.0"]],
    ["acme/tools", RANGED_NEWEST_FIRST, "20.5.410", ["tools@1.10.0"]],
    ["acme/tools", RANGED_NEWEST_FIRST, "21.0.440", ["tools@2.0.0"]],
    ["acme/tools", RANGED_OLDEST_FIRST, "20.5", ["tools@1.0.0"]],
    // None suits: the first listed, as the sync keeps it.
    ["acme/tools", ONLY_21, "20.5", ["tools@2.0.0"]],
    ["acme/tools", [...ONLY_21].reverse(), "20.5", ["tools@1.10.0"]],
    // latest: the highest build that suits, whatever the order.
    ["acme/tools@latest", OLDEST_FIRST, "20.5", ["tools@2.0.0"]],
    ["acme/tools@latest", NEWEST_FIRST, "20.5", ["tools@2.0.0"]],
    ["acme/tools@latest", YANKED_HIGHEST, "20.5", ["tools@1.10.0"]],
    ["acme/tools@latest", RANGED_OLDEST_FIRST, "20.5", ["tools@1.10.0"]],
    ["acme/tools@latest", RANGED_NEWEST_FIRST, "21.0", ["tools@2.0.0"]],
    ["acme/tools@latest", ONLY_21, "20.5", ["tools@2.0.0"]],
    // The package manager's order: 2024.9 above 2024.10, as text.
    ["studio/kit@latest", builds("2024.1", "2024.10", "2024.9"), "20.5", ["kit@2024.9"]],
    // An exact version: exactly that text, never a neighbour, whatever its range.
    ["acme/tools@1.10.0", NEWEST_FIRST, "20.5", ["tools@1.10.0"]],
    ["acme/tools@2.0.0", RANGED_NEWEST_FIRST, "20.5", ["tools@2.0.0"]],
    ["studio/kit@2024.1", null, "20.5", ["kit@2024.1"]],
    // A version the sync pins but the store does not hold: no installed one is used.
    ["acme/tools", builds("1.2.0", "2.0.0"), "20.5", []],
    // A range installs nothing, so it uses nothing.
    ["acme/tools@^1.0", NEWEST_FIRST, "20.5", []],
    // The registries could not be asked (503, or no answer yet): every installed version counts.
    ["acme/tools", null, "20.5", ["tools@1.0.0", "tools@1.10.0", "tools@2.0.0"]],
    ["acme/tools@latest", undefined, "20.5", ["tools@1.0.0", "tools@1.10.0", "tools@2.0.0"]],
    ["other/tools-extra", null, "20.5", []],
  ])("%s over %j in Houdini %s uses %j", (spec, published, houdini, expected) => {
    expect(used(spec, published, houdini)).toEqual(expected);
  });

  // The package manager's tests read the same table (tests/commands/quarn/project_pins_test.cpp).
  const pins = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../../tests/fixtures/version_pins.json"), "utf8")) as {
    cases: { houdini: string; spec: "first" | "latest"; builds: [string, string | null, boolean][]; pins: string | null; suits: boolean }[];
  };
  it.each(pins.cases)("pins as the package manager does: $spec of $builds in Houdini '$houdini'", ({ houdini, spec, builds: listed, pins: version, suits }) => {
    // The registries' list reaches the window without its yanked builds.
    const published = listed.filter(([, , yanked]) => !yanked).map(([v, range]) => ({ version: v, houdiniCompat: range }));
    expect(pinnedBuild(spec === "latest" ? "highest" : "first", published, houdini)).toEqual(version === null ? null : { version, suits });
  });

  it("names the build a versionless or latest spec pins and whether it suits", () => {
    expect(pinnedBuild("first", RANGED_NEWEST_FIRST, "20.5")).toEqual({ version: "1.10.0", suits: true });
    expect(pinnedBuild("highest", ONLY_21, "20.5")).toEqual({ version: "2.0.0", suits: false });
    expect(pinnedBuild("first", [], "20.5")).toBeNull();
    // Of equal versions the last listed wins.
    expect(pinnedBuild("highest", builds(["1.0.0", ">=21"], "1.0.0"), "21.0")).toEqual({ version: "1.0.0", suits: true });
    // A project without a Houdini version is admitted by every build, as the package manager takes it.
    expect(pinnedBuild("first", RANGED_NEWEST_FIRST, "")).toEqual({ version: "2.0.0", suits: true });
  });

  it.each<[string, Published | undefined, boolean]>([
    ["acme/pyro-kit", ONLY_21, true],
    ["acme/pyro-kit@latest", ONLY_21, true],
    ["acme/pyro-kit", RANGED_NEWEST_FIRST, false],
    ["acme/pyro-kit@2.0.0", RANGED_NEWEST_FIRST, true],
    ["acme/pyro-kit@1.10.0", RANGED_NEWEST_FIRST, false],
    ["acme/pyro-kit@9.9.9", RANGED_NEWEST_FIRST, false],
    ["acme/pyro-kit", null, false],
    ["acme/pyro-kit@^2", ONLY_21, false],
  ])("in Houdini 20.5, %s over %j does not suit: %s", (spec, published, unsuited) => {
    expect(specUnsuited(spec, published, "20.5")).toBe(unsuited);
  });

  it("counts projects, not specs, each by its own Houdini, and compares creators only where the store names one", () => {
    const projects = [
      { specs: ["acme/tools", "acme/tools@latest"], houdiniVersion: "21.0" },
      { specs: ["acme/tools@1.0.0"], houdiniVersion: "20.5" },
      { specs: ["acme/tools"], houdiniVersion: "20.5" },
      { specs: ["other/tools@2.0.0"], houdiniVersion: "21.0" },
    ];
    expect(usageCount({ name: "tools", version: "2.0.0" }, projects, () => RANGED_NEWEST_FIRST)).toBe(2);
    expect(usageCount({ name: "tools", version: "1.10.0" }, projects, () => RANGED_NEWEST_FIRST)).toBe(1);
    expect(usageCount({ name: "acme/tools", version: "1.0.0" }, [{ specs: ["other/tools@1.0.0"], houdiniVersion: "" }, { specs: ["acme/tools@1.0.0"], houdiniVersion: "" }], () => null)).toBe(1);
  });

  it("tells a card whether a spec is ready, missing or cannot be installed as written", () => {
    expect(specState("acme/tools", store, () => builds("1.2.0"), "20.5")).toBe("missing");
    expect(specState("acme/tools", store, () => NEWEST_FIRST, "20.5")).toBe("ready");
    expect(specState("acme/tools", [store[2]!], () => RANGED_NEWEST_FIRST, "20.5")).toBe("missing");
    expect(specState("acme/tools@^1.0", store, () => NEWEST_FIRST, "20.5")).toBe("notInstallable");
    expect(specState("acme/wave@1.0.0", store, () => null, "20.5")).toBe("missing");
  });

  it("names the installed version a command should run", () => {
    expect(installedVersionFor("acme/tools", store, OLDEST_FIRST, "20.5")).toBe("1.0.0");
    expect(installedVersionFor("acme/tools", store, RANGED_NEWEST_FIRST, "20.5")).toBe("1.10.0");
    expect(installedVersionFor("acme/tools@latest", store, builds("1.0.0", "3.0.0"), "20.5")).toBeNull();
    expect(installedVersionFor("acme/tools", store, null, "20.5")).toBe("2.0.0");
  });

  // The package manager's tests read the same table (tests/commands/quarn/project_pins_test.cpp).
  const outage = (
    JSON.parse(readFileSync(resolve(import.meta.dirname, "../../../tests/fixtures/version_pins.json"), "utf8")) as {
      outage: { houdini: string; previous: string | null; installed: [string, string | null][]; pins: string | null; suits: boolean }[];
    }
  ).outage;
  // The store lists an installed package by its slug, with the lowest Houdini its range admits.
  const listed = (installed: [string, string | null][]) =>
    installed.map(([version, range]) => ({ name: "tool", version, houdiniCompat: range === null ? null : range.replace(/^>=/, "") }));
  it.each(outage)("without the registries takes the installed version the sync takes: $installed in Houdini '$houdini' after $previous", ({ houdini, previous, installed, pins: version, suits }) => {
    for (const spec of ["acme/tool", "acme/tool@latest"]) {
      expect(outagePick(spec, listed(installed), houdini, previous)).toEqual(version === null ? null : { version, suits });
      if (previous !== null) continue;
      // A command and the card, which know no earlier pin, agree with it.
      expect(installedVersionFor(spec, listed(installed), null, houdini)).toBe(version);
      expect(specUnsuited(spec, null, houdini, listed(installed))).toBe(version !== null && !suits);
    }
  });
});

describe("what the registries answered about a package", () => {
  const expectAnswer = async (asked: string, reply: string, answer: RegistryAnswer) => {
    const bridge = installFakeBridge(() => reply);
    try {
      expect(await askPublished(asked)).toEqual(answer);
      // Which version a spec uses knows only lists: any other answer counts every installed version.
      expect(await fetchPublished(asked)).toEqual(answer.kind === "listed" ? answer.builds : null);
    } finally {
      bridge.uninstall();
    }
  };

  // The backend's own answers, as its package commands' tests get them from a registry.
  const table = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../../tests/fixtures/registry_answers.json"), "utf8")) as {
    cases: { what: string; asked: string; code: string; message: string; window: "not found" | "no answer" }[];
  };
  it.each(table.cases.map((c) => [c.what, c] as const))("the backend's answer: %s", async (_, c) => {
    const message = c.message.replace("{registry}", "http://127.0.0.1:9/v1/registry");
    await expectAnswer(c.asked, err({ code: c.code, message }), c.window === "not found" ? { kind: "not found", message } : { kind: "no answer" });
  });

  // The backend's answers to quarn_get_package_versions for "acme/side".
  it.each<[string, string, RegistryAnswer]>([
    ["its builds", ok([{ name: "acme/side", version: "1.0.0", houdiniCompat: ">=20.5" }]), { kind: "listed", builds: [{ version: "1.0.0", houdiniCompat: ">=20.5" }] }],
    [
      "a registry that gave no answer",
      err({ code: "package_error", message: "Failed to query registry: Failed to connect to registry: error sending request for url (http://127.0.0.1:9/api/v1/packages/acme/side): refused" }),
      { kind: "no answer" },
    ],
    ["no registry to ask", err({ code: "package_error", message: "No registries configured" }), { kind: "no answer" }],
    ["another package's not found", err({ code: "package_error", message: "Failed to query registry: Package 'acme/other' not found in registry" }), { kind: "no answer" }],
  ])("%s", async (_, reply, answer) => {
    await expectAnswer("acme/side", reply, answer);
  });
});
