import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PackageEnvVar, Project } from "../../bindings";
import { err, installFakeBridge, ok, type FakeBridge } from "../../test/fakeBridge";
import { ProjectForm } from "../ProjectForm";
import { PackageCheck } from "./PackageCheck";
import { committedSpec, requiredByRow, selectedSpecs, valueGiven, variablesToSupply } from "./requiredVariables";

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

  it("count a variable the project switches off as not set, matched by its exact name", () => {
    const rows = [
      { name: "LICENSE", value: "a" },
      { name: "OTHER", value: "c" },
    ];
    expect(valueGiven(rows, "LICENSE", ["LICENSE"])).toBe("");
    expect(valueGiven(rows, "LICENSE", ["license", " LICENSE"])).toBe("a");
    expect(valueGiven(rows, "OTHER", ["LICENSE"])).toBe("c");
  });
});

describe("the packages the form asks about", () => {
  it.each([
    ["a name", " acme/tool ", "acme/tool"],
    ["a version", "acme/tool@1.2.0", "acme/tool@1.2.0"],
    ["latest", "acme/tool@latest", "acme/tool@latest"],
    ["a name still being written", "acme/", ""],
    ["an @ without a version", "acme/tool@", ""],
    ["a range", "acme/tool@^1.2", ""],
    ["nothing", "  ", ""],
  ])("a committed row selects its text when it is a spec: %s", (_, text, selected) => {
    expect(committedSpec(text)).toBe(selected);
  });

  const rows = (...committed: string[]) => committed.map((c) => ({ committed: c }));
  it.each([
    ["rows not committed select nothing", { packages: rows("", "acme/tool", ""), disabledPackageIds: [], includeDefaultPackage: false }, ["acme/tool"]],
    ["the default package comes first when included", { packages: rows("acme/tool"), disabledPackageIds: [], includeDefaultPackage: true }, ["vostrelle/vostrelle", "acme/tool"]],
    ["a project that lists the default package keeps its place", { packages: rows("acme/tool", "vostrelle/vostrelle@2.0.0"), disabledPackageIds: [], includeDefaultPackage: true }, ["acme/tool", "vostrelle/vostrelle@2.0.0"]],
    [
      "a switched-off package is left out whatever its version; the default package stays",
      { packages: rows("acme/off@2.0.0", "acme/tool"), disabledPackageIds: ["acme/off@1.0.0", "vostrelle/vostrelle"], includeDefaultPackage: true },
      ["vostrelle/vostrelle", "acme/tool"],
    ],
    ["a spec named twice is asked about once", { packages: rows("acme/tool", "acme/tool"), disabledPackageIds: [], includeDefaultPackage: false }, ["acme/tool"]],
    ["nothing at all", { packages: rows(""), disabledPackageIds: [], includeDefaultPackage: false }, []],
  ])("%s", (_, form, specs) => {
    expect(selectedSpecs(form)).toEqual(specs);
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
      const side = { name: "acme/side", version: "1.0.0", description: null, author: null, source: "registry", compatible: true, houdiniCompat: null, platform: null, createdAt: null };
      if (m.cmd === "quarn_search_packages" || m.cmd === "quarn_get_package_versions") return ok([side]);
      if (m.cmd === "quarn_check_compatibility") return ok({ compatible: true, reason: null, requiredHoudiniVersion: null });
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

  const specsAsked = () => bridge.messages.filter((m) => m.cmd === "quarn_discover_packages").map((m) => (m.args as { packageSpecs: string[] }).packageSpecs);
  const press = (input: HTMLInputElement, key: string) => input.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  const leave = (input: HTMLInputElement) => input.dispatchEvent(new FocusEvent("focusout", { bubbles: true }));
  const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;

  it("asks about a typed spec only once it is committed, by Enter or by leaving the field, and only when it is a spec", async () => {
    await act(async () => root.render(<ProjectForm open project={PROJECT} installations={[]} organizationSlug={null} onClose={() => {}} />));
    await act(() => vi.advanceTimersByTimeAsync(600));
    await act(async () => button("+ Type a spec").click());
    const second = document.querySelector<HTMLInputElement>("[aria-label='Package 2']") as HTMLInputElement;
    // Pauses while typing ask nothing: "acme/tool" is not yet the package meant.
    for (const text of ["acme/", "acme/tool", "acme/tools"]) {
      await act(async () => type(second, text));
      await act(() => vi.advanceTimersByTimeAsync(1000));
    }
    expect(specsAsked()).toEqual([["acme/tool"]]);

    await act(async () => press(second, "Enter"));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(specsAsked()).toEqual([["acme/tool"], ["acme/tool", "acme/tools"]]);
    // Enter takes the spec; it does not save the form.
    expect(bridge.messages.some((m) => m.cmd === "update_project")).toBe(false);

    // Retyping keeps what was committed until the field is left.
    await act(async () => type(second, "acme/side"));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(specsAsked()).toHaveLength(2);
    await act(async () => leave(second));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(specsAsked().at(-1)).toEqual(["acme/tool", "acme/side"]);

    // A committed text that is not a spec selects nothing.
    await act(async () => type(second, "acme/side@^2"));
    await act(async () => leave(second));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(specsAsked().at(-1)).toEqual(["acme/tool"]);
  });

  // Reading a package installs it into the content store when it is not there yet: the cards count it once the read ends.
  it("renews the installed packages once after each read of the packages, whether it answered or failed", async () => {
    const listed = () => bridge.messages.filter((m) => m.cmd === "quarn_list_packages").length;
    await act(async () => root.render(<ProjectForm open project={PROJECT} installations={[]} organizationSlug={null} onClose={() => {}} />));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(specsAsked()).toHaveLength(1);
    expect(listed()).toBe(1);
    expect(bridge.messages.findIndex((m) => m.cmd === "quarn_list_packages")).toBeGreaterThan(bridge.messages.findIndex((m) => m.cmd === "quarn_discover_packages"));

    await act(async () => button("Package setups…").click());
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(specsAsked()).toHaveLength(2);
    expect(listed()).toBe(2);

    bridge.respond((m) => (m.cmd === "quarn_discover_packages" ? err({ code: "package_error", message: "Failed to resolve acme/side 1.0.0" }) : ok(null)));
    await act(async () => button("+ Type a spec").click());
    const second = document.querySelector<HTMLInputElement>("[aria-label='Package 2']") as HTMLInputElement;
    await act(async () => type(second, "acme/side@1.0.0"));
    await act(async () => press(second, "Enter"));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(specsAsked()).toHaveLength(3);
    expect(listed()).toBe(3);

    // The Configure panel's reading of the declared variables is such a read too.
    await act(async () => root.render(<PackageCheck projectId="p1" packageSpecs={["acme/tool@1.0.0"]} />));
    await act(async () => button("Show declared variables").click());
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(specsAsked()).toHaveLength(4);
    expect(listed()).toBe(4);
  });

  it("asks about a spec chosen in the picker at once", async () => {
    await act(async () => root.render(<ProjectForm open project={PROJECT} installations={[]} organizationSlug={null} onClose={() => {}} />));
    await act(() => vi.advanceTimersByTimeAsync(600));
    await act(async () => button("+ Search packages…").click());
    await act(async () => type(document.querySelector<HTMLInputElement>("[aria-label='Search the registry']") as HTMLInputElement, "side"));
    await act(() => vi.advanceTimersByTimeAsync(300));
    await act(async () => [...document.querySelectorAll<HTMLButtonElement>("[aria-label='Packages found'] button")][0]?.click());
    await act(() => vi.advanceTimersByTimeAsync(100));
    await act(async () => button("Add acme/side@1.0.0").click());
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(document.querySelector<HTMLInputElement>("[aria-label='Package 2']")?.value).toBe("acme/side@1.0.0");
    expect(specsAsked()).toEqual([["acme/tool"], ["acme/tool", "acme/side@1.0.0"]]);
  });

  it("leaves a spec uncommitted when the field is left for Cancel, ×, or the question whether to drop the changes", async () => {
    const closed = vi.fn();
    await act(async () => root.render(<ProjectForm open project={PROJECT} installations={[]} organizationSlug={null} onClose={closed} />));
    await act(() => vi.advanceTimersByTimeAsync(600));
    await act(async () => button("+ Type a spec").click());
    const second = document.querySelector<HTMLInputElement>("[aria-label='Package 2']") as HTMLInputElement;
    await act(async () => type(second, "acme/fx-scripts"));
    const leaveFor = (to: Element | null) => second.dispatchEvent(new FocusEvent("focusout", { bubbles: true, relatedTarget: to }));
    await act(async () => leaveFor(button("Cancel")));
    await act(async () => leaveFor(document.querySelector("[role=dialog] button[aria-label='Close']")));
    const elsewhere = document.createElement("button");
    document.body.append(elsewhere);
    await act(async () => leaveFor(elsewhere));
    elsewhere.remove();
    await act(async () => button("Cancel").click());
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(document.querySelector("[role=alertdialog]")).not.toBeNull();
    await act(async () => button("Discard").click());
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(closed).toHaveBeenCalledTimes(1);
    expect(specsAsked()).toEqual([["acme/tool"]]);
  });

  it("reads a switched-off variable as not set and switches it on when its field is filled; switched-off packages are not asked about", async () => {
    const project = { ...PROJECT, packageIds: ["acme/tool", "acme/off@2.0.0"], disabledPackageIds: ["acme/off"], includeDefaultPackage: true, envVars: { OTHER: "1", TOOL_LICENSE: "old" }, disabledEnvVars: ["TOOL_LICENSE", "OTHER_OFF"] } as Project;
    await act(async () => root.render(<ProjectForm open project={project} installations={[]} organizationSlug={null} onClose={() => {}} />));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(specsAsked()).toEqual([["vostrelle/vostrelle", "acme/tool"]]);
    const shown = document.querySelector("[data-testid=required-variable]");
    expect(shown?.hasAttribute("data-missing")).toBe(true);
    expect(shown?.hasAttribute("data-switched-off")).toBe(true);
    expect(field()?.value).toBe("");
    expect(shown?.textContent).toContain("The project switches TOOL_LICENSE off");
    expect([...document.querySelectorAll("[data-testid=variable-switched-off]")]).toHaveLength(1);

    await act(async () => type(field() as HTMLInputElement, "n"));
    await act(async () => type(field() as HTMLInputElement, "new"));
    expect(document.querySelector("[data-testid=required-variable]")?.hasAttribute("data-missing")).toBe(false);
    expect(document.querySelector("[data-testid=required-variable]")?.hasAttribute("data-switched-off")).toBe(false);
    expect(document.querySelector("[data-testid=variable-switched-off]")).toBeNull();
    await act(async () => {
      document.querySelector("#project-form")?.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
      await vi.advanceTimersByTimeAsync(10);
    });
    const update = bridge.messages.find((m) => m.cmd === "update_project")?.args as { request: { envVars: Record<string, string>; disabledEnvVars: string[] | null; disabledPackageIds: string[] | null } };
    expect(update.request).toMatchObject({ envVars: { OTHER: "1", TOOL_LICENSE: "new" }, disabledEnvVars: ["OTHER_OFF"], disabledPackageIds: null });
  });

  it("keeps the switched-off lists as stored when no required field switched one on", async () => {
    const project = { ...PROJECT, envVars: { OTHER: "1" }, disabledEnvVars: ["OTHER"] } as Project;
    await act(async () => root.render(<ProjectForm open project={project} installations={[]} organizationSlug={null} onClose={() => {}} />));
    await act(() => vi.advanceTimersByTimeAsync(600));
    await act(async () => type(document.querySelector<HTMLInputElement>("#project-name") as HTMLInputElement, "Shot 2"));
    await act(async () => {
      document.querySelector("#project-form")?.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
      await vi.advanceTimersByTimeAsync(10);
    });
    const update = bridge.messages.find((m) => m.cmd === "update_project")?.args as { request: { name: string; disabledEnvVars: string[] | null } };
    expect(update.request).toMatchObject({ name: "Shot 2", disabledEnvVars: null });
  });

  it("Cancel asks before it drops an edited form, as Escape and × do; an untouched form closes at once", async () => {
    const closed = vi.fn();
    await act(async () => root.render(<ProjectForm open project={PROJECT} installations={[]} organizationSlug={null} onClose={closed} />));
    await act(async () => button("Cancel").click());
    expect(closed).toHaveBeenCalledTimes(1);

    await act(async () => type(document.querySelector<HTMLInputElement>("#project-name") as HTMLInputElement, "Shot 2"));
    await act(async () => button("Cancel").click());
    expect(closed).toHaveBeenCalledTimes(1);
    expect(document.querySelector("[role=alertdialog]")?.textContent).toContain("Discard your changes?");
    await act(async () => button("Keep editing").click());
    expect(closed).toHaveBeenCalledTimes(1);
    expect(document.querySelector<HTMLInputElement>("#project-name")?.value).toBe("Shot 2");
    await act(async () => button("Cancel").click());
    await act(async () => button("Discard").click());
    expect(closed).toHaveBeenCalledTimes(2);
  });
});
