import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PackageEnvVar, Project } from "../../bindings";
import { installFakeBridge, ok, type FakeBridge } from "../../test/fakeBridge";
import { ProjectForm } from "../ProjectForm";
import { requiredByRow, valueGiven, variablesToSupply } from "./requiredVariables";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const declared = (key: string, packageName: string, value: string, required: boolean): PackageEnvVar => ({ key, method: "set", value, packageName, required });

describe("the variables a project must give a value", () => {
  it("are the required ones without a value of the package's own, once per package", () => {
    expect(
      variablesToSupply([
        declared("LICENSE", "acme/tool", "", true),
        declared("LICENSE", "acme/tool", "", true),
        declared("SPACES", "acme/tool", " \t ", true),
        declared("HAS_DEFAULT", "acme/tool", "on", true),
        declared("OPTIONAL", "acme/tool", "", false),
        declared("LICENSE", "acme/other", "", true),
      ]),
    ).toEqual([
      { key: "LICENSE", packageName: "acme/tool" },
      { key: "SPACES", packageName: "acme/tool" },
      { key: "LICENSE", packageName: "acme/other" },
    ]);
  });

  it("show on every row that names their package, however it is written; others show apart", () => {
    const tool = { key: "LICENSE", packageName: "acme/tool" };
    const lone = { key: "TOKEN", packageName: "acme/lone" };
    expect(requiredByRow(["acme/tool@1.0.0", "other/tool", "tool", "", "acme/side"], [tool, lone])).toEqual({
      rows: [[tool], [], [tool], [], []],
      elsewhere: [lone],
    });
  });

  it("take the value the saved project keeps: the last row of that name", () => {
    const rows = [
      { name: "LICENSE", value: "a" },
      { name: " LICENSE ", value: "b" },
      { name: "OTHER", value: "c" },
    ];
    expect(valueGiven(rows, "LICENSE")).toBe("b");
    expect(valueGiven(rows, "MISSING")).toBe("");
  });
});

describe("the project form's required fields", () => {
  let bridge: FakeBridge;
  let container: HTMLDivElement;
  let root: Root;
  const PROJECT = {
    id: "p1", remoteId: null, name: "Shot", description: null, houdiniVersion: "20.5.332", platform: null, houdiniPath: null, scenePath: null, hipPath: null,
    envVars: { OTHER: "1" }, envVarMethods: {}, packageIds: ["acme/tool"], bannerUrl: null, splashUrl: null, organizationSlug: null, includeDefaultPackage: false,
    syncStatus: "synced", lastUsed: "", createdAt: "", updatedAt: "",
  } as unknown as Project;

  beforeEach(() => {
    vi.useFakeTimers();
    bridge = installFakeBridge((m) => {
      if (m.cmd === "quarn_discover_packages") return ok({ envVars: [declared("TOOL_LICENSE", "acme/tool", "", true), declared("TOOL_MODE", "acme/tool", "fast", true)], hooks: {} });
      if (m.cmd === "update_project") return ok({ ...PROJECT, ...(m.args as { request: object }).request });
      return ok(null);
    });
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    vi.useRealTimers();
    bridge.uninstall();
  });

  const field = () => document.querySelector<HTMLInputElement>("[data-testid=required-variable] input");
  const type = (input: HTMLInputElement, text: string) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };

  it("marks a required variable on its package's row until it has a value, and saves it as the project's variable", async () => {
    const saved = vi.fn();
    await act(async () => root.render(<ProjectForm open project={PROJECT} installations={[]} organizationSlug={null} onClose={() => {}} onSaved={saved} />));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(bridge.messages.filter((m) => m.cmd === "quarn_discover_packages").map((m) => m.args)).toEqual([{ packageSpecs: ["acme/tool"], targetId: "p1" }]);

    const row = document.querySelector("[aria-label='Package 1']")?.closest("li");
    const shown = row?.querySelectorAll("[data-testid=required-variable]") ?? [];
    expect([...shown].map((e) => e.getAttribute("data-key"))).toEqual(["TOOL_LICENSE"]);
    expect(shown[0]?.hasAttribute("data-missing")).toBe(true);
    expect(field()?.getAttribute("aria-invalid")).toBe("true");

    await act(async () => type(field() as HTMLInputElement, "   "));
    expect(document.querySelector("[data-testid=required-variable]")?.hasAttribute("data-missing")).toBe(true);
    await act(async () => type(field() as HTMLInputElement, "site-42"));
    expect(document.querySelector("[data-testid=required-variable]")?.hasAttribute("data-missing")).toBe(false);
    expect(field()?.getAttribute("aria-invalid")).toBeNull();
    // The value is the project's variable of that name, in the variables' list too.
    expect(document.querySelector<HTMLInputElement>("[aria-label='Variable 2 name']")?.value).toBe("TOOL_LICENSE");

    await act(async () => {
      document.querySelector("#project-form")?.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
      await vi.advanceTimersByTimeAsync(10);
    });
    const update = bridge.messages.find((m) => m.cmd === "update_project")?.args as { request: { envVars: Record<string, string> } } | undefined;
    expect(update?.request.envVars).toEqual({ OTHER: "1", TOOL_LICENSE: "site-42" });
    expect(saved).toHaveBeenCalled();
  });

  it("reads the packages again once their list rests, and never for a row that is not a spec", async () => {
    await act(async () => root.render(<ProjectForm open project={PROJECT} installations={[]} organizationSlug={null} onClose={() => {}} />));
    await act(() => vi.advanceTimersByTimeAsync(600));
    const add = [...document.querySelectorAll("button")].find((b) => b.textContent === "+ Type a spec");
    await act(async () => add?.click());
    const second = document.querySelector<HTMLInputElement>("[aria-label='Package 2']") as HTMLInputElement;
    const discovered = () => bridge.messages.filter((m) => m.cmd === "quarn_discover_packages").length;
    await act(async () => type(second, "acme/"));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(discovered()).toBe(1);
    for (const text of ["acme/s", "acme/si", "acme/side"]) {
      await act(async () => type(second, text));
      await act(() => vi.advanceTimersByTimeAsync(100));
    }
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(bridge.messages.filter((m) => m.cmd === "quarn_discover_packages").map((m) => (m.args as { packageSpecs: string[] }).packageSpecs)).toEqual([
      ["acme/tool"],
      ["acme/tool", "acme/side"],
    ]);
  });
});
