import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { InstalledView, usageText } from "../InstalledView";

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

describe("Installed's marks of versions a running Houdini keeps", () => {
  let bridge: FakeBridge;
  let container: HTMLDivElement;
  let root: Root;
  let sessions: unknown[];
  let held: boolean;

  beforeEach(() => {
    sessions = [session("s-holder", "running"), session("s-other", "running")];
    held = true;
    bridge = installFakeBridge((m) => {
      const answer = (value: unknown) => JSON.stringify({ ok: value });
      switch (m.cmd) {
        case "get_projects":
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
  });

  const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 20)));
  const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === text);
  const row = () => container.querySelector("ul[aria-label='Installed packages'] > li");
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
  const removals = () => bridge.messages.filter((m) => m.cmd === "quarn_remove_package").length;

  it("say what the last Clean up answered whichever sessions end, keep Clean up offered, and go when the backend answers otherwise", async () => {
    await act(async () => root.render(<InstalledView />));
    await settle();
    expect(button("Clean up 1")).toBeDefined();
    await cleanUp();
    expect(row()?.textContent).toContain("Kept: In use by a running Houdini. Close that Houdini, then clean up again.");
    expect(row()?.textContent).toContain("in use by a running Houdini");
    expect(summary()).toContain("Cleaned up: Kept 1 package in use by a running Houdini.");
    // Kept, the version is offered again: the package manager decides again.
    expect(button("Clean up 1")).toBeDefined();

    // A session that held nothing ends, then the last one: the window cannot see holds, so the mark and
    // the note stay as the package manager said.
    for (const left of [[session("s-holder", "running")], [session("s-holder", "exited")]]) {
      await sessionsEnd(left);
      expect(row()?.textContent).toContain("Kept: In use by a running Houdini.");
      expect(row()?.textContent).not.toContain("unused");
      expect(summary()).toContain("Kept 1 package in use by a running Houdini.");
      expect(button("Clean up 1")).toBeDefined();
    }

    // Asked again, the package manager still refuses: the mark stays, said again.
    await cleanUp();
    expect(removals()).toBe(2);
    expect(row()?.textContent).toContain("Kept: In use by a running Houdini.");

    // Asked once more, it removes the version: nothing says it is kept.
    held = false;
    await cleanUp();
    expect(removals()).toBe(3);
    expect(summary()).toContain("Removed 1 unused package.");
    expect(container.textContent).not.toContain("Kept");
  });

  it("read as held rather than unused", () => {
    expect([usageText(2, "kept"), usageText(1, null), usageText(0, "kept"), usageText(0, "maybe"), usageText(0, null)]).toEqual([
      "used by 2 projects",
      "used by 1 project",
      "in use by a running Houdini",
      "may be in use by a running Houdini",
      "unused",
    ]);
  });
});
