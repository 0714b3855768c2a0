import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { useProjects } from "../../stores/data";
import { useOutcomes } from "../../stores/outcomes";
import { useNavigation } from "../../stores/shell";
import { cleanupQuestion, cleanupSummary, InstalledView, useKeptInUse, usageText } from "../InstalledView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const PACKAGE = { name: "wave-tools", version: "1.2.3", description: null, author: null, source: "registry", compatible: true, houdiniCompat: null, platform: null, createdAt: null };
const session = (sessionId: string, state: string) => ({
  sessionId, pid: 5000, projectId: `p-gone-${sessionId}`, projectName: null, customName: null, houdiniVersion: "20.5.332", exePath: "/opt/hfs/bin/houdini",
  state, startedAt: "2026-12-14T10:00:00Z", lastHeartbeat: null, sceneFile: null, exit: null,
});
const IN_USE = {
  code: "package_error",
  message: "Failed to remove package: Package wave-tools@1.2.3 is in use by another process; close any running Houdini that depends on it and try again (Device or resource busy (os error 16))",
};

const PROJECT = { id: "p-waves", name: "Waves", houdiniVersion: "20.5.332", includeDefaultPackage: false, packageIds: ["ada/wave-tools@1.2.3"], disabledPackageIds: [] };

describe("Installed's marks of versions a running Houdini kept", () => {
  let bridge: FakeBridge;
  let container: HTMLDivElement;
  let root: Root;
  let sessions: unknown[];
  let projects: unknown[];
  let held: boolean;

  beforeEach(() => {
    sessions = [session("s-holder", "running"), session("s-other", "running")];
    projects = [];
    held = true;
    bridge = installFakeBridge((m) => {
      const answer = (value: unknown) => JSON.stringify({ ok: value });
      switch (m.cmd) {
        case "get_projects":
          return answer(projects);
        case "user_list_team_projects":
        case "discover_houdini_installations":
          return answer([]);
        case "sessions_list":
          return answer(sessions);
        case "quarn_list_packages":
          return answer([PACKAGE]);
        case "quarn_remove_package":
          return held ? JSON.stringify({ err: IN_USE }) : answer(null);
        default:
          return answer(null);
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
  });

  const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 20)));
  const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === text);
  const row = () => container.querySelector("ul[aria-label='Installed packages'] > li")?.textContent ?? "";
  const question = () => document.querySelector("[role=alertdialog]");
  // Clean up's own note, above the rows.
  const summary = () => [...container.querySelectorAll("[data-outcome]")].filter((e) => !e.closest("li")).map((e) => e.textContent).join("\n");
  const cleanUp = async () => {
    await act(async () => button("Clean up 1")?.click());
    await settle();
    await act(async () => button("Remove")?.click());
    await settle();
  };
  const sessionsEnd = async (left: unknown[]) => {
    sessions = left;
    await act(async () => window.__VO_DISPATCH_EVENT__?.("session-changed-event", null));
    await settle();
  };
  // ↻: every list asked again.
  const refresh = async () => {
    await act(async () => {
      useNavigation.getState().bumpRefresh();
      await useProjects.getState().load();
    });
    await settle();
  };
  const removals = () => bridge.messages.filter((m) => m.cmd === "quarn_remove_package").length;
  const KEPT_NOTE = "Kept at the last Clean up: A running Houdini was using it. Clean up again once that Houdini has closed.";

  it("say what the last Clean up was told, in its tense, whichever sessions end; Clean up asks again without calling them unused", async () => {
    await act(async () => root.render(<InstalledView />));
    await settle();
    await cleanUp();
    expect(row()).toContain(KEPT_NOTE);
    expect(row()).toContain("in use at the last Clean up");
    expect(summary()).toContain("Cleaned up: Kept 1 package that a running Houdini was using.");

    // A session that held nothing ends, then the last one, then ↻: the window cannot see holds, so
    // the mark and the note stay as the package manager answered, and say nothing of now.
    for (const step of [() => sessionsEnd([session("s-holder", "running")]), () => sessionsEnd([session("s-holder", "exited")]), refresh]) {
      await step();
      expect(row()).toContain(KEPT_NOTE);
      expect(row()).toContain("in use at the last Clean up");
      expect(summary()).toContain("Kept 1 package that a running Houdini was using.");
      expect(container.textContent).not.toMatch(/in use by a running Houdini|unused|Close that Houdini/);
    }

    // Kept, the version is offered again, and the question names it as what the last Clean up kept.
    await act(async () => button("Clean up 1")?.click());
    expect(question()?.querySelector("h2")?.textContent).toBe("Remove 1 package kept at the last Clean up?");
    expect(question()?.textContent).toContain("Kept at the last Clean up: a running Houdini was using it. It stays if one still is.");
    expect(question()?.textContent).toContain("wave-tools@1.2.3");
    expect(question()?.textContent).not.toContain("unused");
    await act(async () => button("Cancel")?.click());
    await settle();

    // Asked again, the package manager still refuses: the mark stays, said again.
    await cleanUp();
    expect(removals()).toBe(2);
    expect(row()).toContain(KEPT_NOTE);

    // Asked once more, it removes the version, named as the question named it: nothing says it is kept now.
    held = false;
    await cleanUp();
    expect(removals()).toBe(3);
    expect(summary()).toContain("Cleaned up: Removed 1 package kept at the last Clean up.");
    expect(summary()).not.toContain("unused");
    expect(container.textContent).not.toContain("Kept");
  });

  it("give way to a project that names the version again, and come back, unchanged, once none does", async () => {
    await act(async () => root.render(<InstalledView />));
    await settle();
    await cleanUp();
    expect(row()).toContain(KEPT_NOTE);

    projects = [PROJECT];
    await refresh();
    expect(row()).toContain("used by 1 project");
    expect(row()).not.toContain("Kept");
    expect(button("Clean up 1")).toBeUndefined();

    // What the last Clean up was told is still so: it shows again once no project names the version.
    projects = [];
    await refresh();
    expect(row()).toContain(KEPT_NOTE);
    expect(row()).toContain("in use at the last Clean up");
  });

  it("read as held rather than unused, the summary and the question in the past tense of what the package manager said", () => {
    expect([usageText(2, "kept"), usageText(1, null), usageText(0, "kept"), usageText(0, "maybe"), usageText(0, null)]).toEqual([
      "used by 2 projects",
      "used by 1 project",
      "in use at the last Clean up",
      "may be in use by a running Houdini",
      "unused",
    ]);
    const removed = (unused: number, keptBefore: number) => ({ unused, keptBefore });
    expect([
      cleanupSummary(removed(2, 0), 0),
      cleanupSummary(removed(1, 0), 1),
      cleanupSummary(removed(0, 0), 2),
      cleanupSummary(removed(0, 1), 0),
      cleanupSummary(removed(0, 2), 1),
      cleanupSummary(removed(1, 2), 0),
      cleanupSummary(removed(2, 1), 1),
    ]).toEqual([
      "Removed 2 unused packages",
      "Removed 1 unused package, kept 1 that a running Houdini was using",
      "Kept 2 packages that a running Houdini was using",
      "Removed 1 package kept at the last Clean up",
      "Removed 2 packages kept at the last Clean up, kept 1 that a running Houdini was using",
      "Removed 1 unused package and 2 kept at the last Clean up",
      "Removed 2 unused packages and 1 kept at the last Clean up, kept 1 that a running Houdini was using",
    ]);
    expect([cleanupQuestion(2, 0), cleanupQuestion(0, 1), cleanupQuestion(1, 2)]).toEqual([
      "Remove 2 unused packages?",
      "Remove 1 package kept at the last Clean up?",
      "Remove 1 unused package and 2 kept at the last Clean up?",
    ]);
  });
});
