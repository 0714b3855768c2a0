import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../../bindings";
import { installFakeBridge, ok, type FakeBridge } from "../../test/fakeBridge";
import { useProjects } from "../../stores/data";
import { ProjectsView } from "../ProjectsView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const projectOf = (request: Record<string, unknown>): Project =>
  ({
    id: "p-new", remoteId: null, description: null, platform: null, houdiniPath: null, scenePath: null, hipPath: null, envVarMethods: {}, bannerUrl: null, splashUrl: null,
    organizationSlug: null, syncStatus: "pending", lastUsed: "2026-12-14T10:00:00Z", createdAt: "2026-12-14T10:00:00Z", updatedAt: "2026-12-14T10:00:00Z",
    ...request,
  }) as unknown as Project;

describe("the New project form", () => {
  let bridge: FakeBridge;
  let container: HTMLDivElement;
  let root: Root;
  let projects: Project[];

  beforeEach(() => {
    vi.useFakeTimers();
    projects = [];
    useProjects.getState().set([]);
    bridge = installFakeBridge((m) => {
      const args = m.args as { request?: Record<string, unknown> } | undefined;
      if (m.cmd === "create_project") {
        const created = projectOf(args?.request ?? {});
        projects = [created];
        return ok(created);
      }
      if (m.cmd === "get_projects") return ok(projects);
      if (m.cmd === "verify_project_packages") return ok({ issues: [] });
      if (m.cmd === "quarn_discover_packages") return ok({ envVars: [], hooks: {} });
      if (["user_list_team_projects", "discover_houdini_installations", "quarn_list_packages", "team_project_draft_list", "sessions_list"].includes(m.cmd as string)) return ok([]);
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

  const type = (input: HTMLInputElement, text: string) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;
  const input = (css: string) => document.querySelector<HTMLInputElement>(css) as HTMLInputElement;
  const settle = () => act(() => vi.advanceTimersByTimeAsync(600));
  const openNew = async () => {
    await act(async () => button("New").click());
    await settle();
    expect(document.querySelector("[role=dialog]")?.textContent).toContain("New project");
  };
  const expectEmpty = () => {
    expect(input("#project-name").value).toBe("");
    expect(input("#project-houdini").value).toBe("");
    expect(document.querySelector("[aria-label='Package 1']")).toBeNull();
    expect(button("Create project").disabled).toBe(true);
  };

  it("opens empty after a discarded form", async () => {
    await act(async () => root.render(<ProjectsView />));
    await settle();
    await openNew();
    await act(async () => type(input("#project-name"), "Scratch idea"));
    expect(button("Create project").disabled).toBe(false);
    await act(async () => button("Cancel").click());
    await act(async () => button("Discard").click());
    await settle();
    expect(document.querySelector("[role=dialog]")).toBeNull();
    await openNew();
    expectEmpty();
  });

  it("opens empty after a created project, and asks the registries as a first form does", async () => {
    await act(async () => root.render(<ProjectsView />));
    await settle();
    await openNew();
    await act(async () => type(input("#project-name"), "Shot"));
    await act(async () => type(input("#project-houdini"), "20.5.332"));
    await act(async () => button("+ Type a spec").click());
    await act(async () => type(input("[aria-label='Package 1']"), "acme/tool@1.0.0"));
    await act(async () => {
      document.querySelector("#project-form")?.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
      await vi.advanceTimersByTimeAsync(10);
    });
    await settle();
    expect(bridge.messages.filter((m) => m.cmd === "create_project")).toHaveLength(1);
    expect(document.querySelector("[role=dialog]")).toBeNull();
    await openNew();
    expectEmpty();

    // A spec typed without a pause is asked about once, when the typing rests: nothing of the
    // submitted form checks every key.
    await act(async () => button("+ Type a spec").click());
    const from = bridge.messages.length;
    const spec = "acme/yearly@2024.10";
    for (let i = 1; i <= spec.length; i += 1) await act(async () => type(input("[aria-label='Package 1']"), spec.slice(0, i)));
    await settle();
    expect(bridge.messages.slice(from).filter((m) => m.cmd === "verify_project_packages").map((m) => m.args)).toEqual([{ packageSpecs: [spec], targetId: null }]);
  });
});
