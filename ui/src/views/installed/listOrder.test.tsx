import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { err, installFakeBridge, ok, type FakeBridge } from "../../test/fakeBridge";
import { useInstalledPackages, useProjects } from "../../stores/data";
import { useOutcomes } from "../../stores/outcomes";
import { InstalledView, inListOrder, useKeptInUse } from "../InstalledView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const stored = (name: string, version: string) => ({ name, version, description: null, author: null, source: "registry", compatible: true, houdiniCompat: null, platform: null, createdAt: null });
const IN_USE = (name: string, version: string) => ({
  code: "package_error",
  message: `Failed to remove package: Package ${name}@${version} is in use by another process; close any running Houdini that depends on it and try again (Device or resource busy (os error 16))`,
});

describe("Installed's package list", () => {
  let bridge: FakeBridge;
  let container: HTMLDivElement;
  let root: Root;
  let store: ReturnType<typeof stored>[];
  let holding: string[];

  beforeEach(() => {
    holding = [];
    bridge = installFakeBridge((m) => {
      const args = m.args as { packageName?: string; packageVersion?: string } | undefined;
      switch (m.cmd) {
        case "get_projects":
        case "user_list_team_projects":
        case "discover_houdini_installations":
        case "sessions_list":
          return ok([]);
        case "quarn_list_packages":
          return ok(store);
        case "quarn_remove_package": {
          const key = `${args?.packageName}@${args?.packageVersion}`;
          if (holding.includes(key)) return err(IN_USE(args?.packageName ?? "", args?.packageVersion ?? ""));
          store = store.filter((p) => `${p.name}@${p.version}` !== key);
          return ok(null);
        }
        default:
          return ok(null);
      }
    });
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    bridge.uninstall();
    useKeptInUse.setState({ byKey: {} });
    useOutcomes.getState().reset();
    useProjects.setState({ data: null });
    useInstalledPackages.setState({ data: null });
  });

  const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 20)));
  const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === text);
  const rows = () => [...container.querySelectorAll("ul[aria-label='Installed packages'] > li")].map((li) => `${li.querySelector(".font-mono")?.textContent}@${li.querySelector("span.font-mono + span")?.textContent}`);
  const summary = () => [...container.querySelectorAll("[data-outcome]")].filter((e) => !e.closest("li")).map((e) => e.textContent).join("\n");
  const question = () => document.querySelector("[role=alertdialog]");

  it("is sorted by name, then by version as numbers, whatever order the store lists them in", async () => {
    store = [stored("pyro-kit", "1.0.0"), stored("wave-tools", "1.2.3"), stored("pyro-kit", "1.10.0"), stored("aero", "0.3.0"), stored("pyro-kit", "1.2.1"), stored("pyro-kit", "1.2.1-beta.1")];
    await act(async () => root.render(<InstalledView />));
    await settle();
    expect(rows()).toEqual(["aero@0.3.0", "pyro-kit@1.0.0", "pyro-kit@1.2.1-beta.1", "pyro-kit@1.2.1", "pyro-kit@1.10.0", "wave-tools@1.2.3"]);
    // Clean up's question lists them in the same order.
    await act(async () => button("Clean up 6")?.click());
    expect([...(question()?.querySelectorAll("li") ?? [])].map((li) => li.textContent)).toEqual([
      "aero@0.3.0",
      "pyro-kit@1.0.0",
      "pyro-kit@1.2.1-beta.1",
      "pyro-kit@1.2.1",
      "pyro-kit@1.10.0",
      "wave-tools@1.2.3",
    ]);
  });

  it("orders by the name shown, so a creator the window knows counts", () => {
    const shown = (p: { name: string }) => (p.name === "zeta" ? "acme/zeta" : p.name);
    expect(inListOrder([stored("beta", "2.0.0"), stored("zeta", "1.0.0"), stored("beta", "10.0.0")], shown).map((p) => `${p.name}@${p.version}`)).toEqual([
      "zeta@1.0.0",
      "beta@2.0.0",
      "beta@10.0.0",
    ]);
  });

  it("says what a Clean up removed as its question named it: unused, kept at the last Clean up, or both", async () => {
    store = [stored("pyro-kit", "1.0.0"), stored("wave-tools", "1.2.3")];
    holding = ["wave-tools@1.2.3"];
    await act(async () => root.render(<InstalledView />));
    await settle();
    await act(async () => button("Clean up 2")?.click());
    await act(async () => button("Remove")?.click());
    await settle();
    expect(summary()).toContain("Cleaned up: Removed 1 unused package, kept 1 that a running Houdini was using.");

    // A new unused version beside the kept one: the question names both, and so does the result.
    store = [...store, stored("aero", "0.3.0")];
    holding = [];
    await act(async () => useInstalledPackages.getState().load());
    await settle();
    await act(async () => button("Clean up 2")?.click());
    expect(question()?.querySelector("h2")?.textContent).toBe("Remove 1 unused package and 1 kept at the last Clean up?");
    await act(async () => button("Remove")?.click());
    await settle();
    expect(summary()).toContain("Cleaned up: Removed 1 unused package and 1 kept at the last Clean up.");
    expect(rows()).toEqual([]);
  });
});
