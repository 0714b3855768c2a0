import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Project, SessionView } from "../bindings";
import { dispatchEvent } from "../lib/bridge";
import { notify } from "../lib/notifications";
import { usePublished } from "../lib/packageUse";
import { err, installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { RestartConfirm } from "../views/sessions/RestartConfirm";
import { launchProject, prepareProject, resetDataStores, useProjects, watchPublishedRenewals } from "./data";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// After a preparation or launch ends, the views ask the registries again about that project's
// packages, once, and about no other project's; and the installed packages once, wherever the run
// was started.

const project = (id: string, packageIds: string[]): Project =>
  ({ id, name: id, packageIds, includeDefaultPackage: false, envVars: {}, houdiniVersion: "20.5.332" }) as unknown as Project;
const PROJECTS = [project("p", ["acme/tool", "acme/shared@latest"]), project("q", ["acme/other", "acme/shared"])];

let bridge: FakeBridge;
let container: HTMLDivElement;
let root: Root;
let stop: () => void;

const asked = (name: string) => bridge.messages.filter((m) => m.cmd === "quarn_get_package_versions" && (m.args as { packageName: string }).packageName === name).length;
const counts = () => Object.fromEntries(["acme/tool", "acme/shared", "acme/other"].map((name) => [name, asked(name)]));
const installedAsked = () => bridge.messages.filter((m) => m.cmd === "quarn_list_packages").length;

// A view's lists, as the Projects view asks them for every card.
function Cards() {
  usePublished(PROJECTS.flatMap((p) => p.packageIds));
  return null;
}

// The backend's answers: a launch or preparation completes, sending its completion event first.
function answer(m: Record<string, unknown>): string {
  switch (m.cmd) {
    case "get_projects":
      return ok(PROJECTS);
    case "quarn_get_package_versions":
      return ok([{ name: "x", version: "1.0.0", houdiniCompat: null }]);
    case "launch_project":
      dispatchEvent("launch-progress-event", { projectId: (m.args as { projectId: string }).projectId, phase: "complete", message: "Houdini launched successfully" });
      return ok({ success: true, processId: 7, logPath: null, error: null, reportPath: null });
    case "prepare_project":
      dispatchEvent("preparation-progress-event", { projectId: (m.args as { projectId: string }).projectId, phase: "complete", message: "Project is ready", progress: 100 });
      return ok(null);
    default:
      return ok([]);
  }
}

beforeEach(async () => {
  vi.useFakeTimers();
  bridge = installFakeBridge(answer);
  useProjects.getState().set(PROJECTS);
  stop = watchPublishedRenewals();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<Cards />));
  await act(() => vi.advanceTimersByTimeAsync(10));
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  stop();
  resetDataStores();
  notify.dismiss();
  vi.useRealTimers();
  bridge.uninstall();
});

describe("the registries' lists after a preparation or launch", () => {
  it("are asked again once, for the packages of the project that ran", async () => {
    expect(counts()).toEqual({ "acme/tool": 1, "acme/shared": 1, "acme/other": 1 });
    await act(async () => {
      void launchProject("p");
      await vi.advanceTimersByTimeAsync(10000);
    });
    expect(counts()).toEqual({ "acme/tool": 2, "acme/shared": 2, "acme/other": 1 });
  });

  it("one click that prepares and launches asks once, at its end", async () => {
    await act(async () => {
      void prepareProject("q");
      await vi.advanceTimersByTimeAsync(20000);
    });
    expect(bridge.messages.some((m) => m.cmd === "launch_project")).toBe(true);
    expect(counts()).toEqual({ "acme/tool": 1, "acme/shared": 2, "acme/other": 2 });
  });

  it("a launch that fails asks too", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.respond((m) => (m.cmd === "launch_project" ? err({ code: "validation_error", message: "missing" }) : m.cmd === "get_projects" ? ok(PROJECTS) : ok([])));
    await act(async () => {
      void launchProject("q");
      await vi.advanceTimersByTimeAsync(10000);
    });
    expect(counts()).toEqual({ "acme/tool": 1, "acme/shared": 2, "acme/other": 2 });
  });

  it("a run started elsewhere asks once when it completes, and not while it goes on; the installed packages too", async () => {
    await act(async () => {
      dispatchEvent("launch-progress-event", { projectId: "q", phase: "launching", message: "Starting Houdini..." });
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(counts()).toEqual({ "acme/tool": 1, "acme/shared": 1, "acme/other": 1 });
    expect(installedAsked()).toBe(0);
    await act(async () => {
      dispatchEvent("launch-progress-event", { projectId: "q", phase: "complete", message: "Houdini launched successfully" });
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(counts()).toEqual({ "acme/tool": 1, "acme/shared": 2, "acme/other": 2 });
    expect(installedAsked()).toBe(1);
    await act(async () => {
      dispatchEvent("preparation-progress-event", { projectId: "p", phase: "complete", message: "Project is ready" });
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(counts()).toEqual({ "acme/tool": 2, "acme/shared": 3, "acme/other": 2 });
    expect(installedAsked()).toBe(2);
  });
});

describe("the installed packages after a run this window starts", () => {
  const failing = (cmd: string) => (m: Record<string, unknown>) => (m.cmd === cmd ? err({ code: "package_error", message: "Failed to install packages" }) : answer(m));
  const indexOf = (cmd: string) => bridge.messages.findIndex((m) => m.cmd === cmd);

  it.each([
    ["a launch from the card", () => launchProject("p"), answer],
    ["a launch with dev packages", () => launchProject("p", true), answer],
    ["a launch that fails", () => launchProject("p", true), failing("launch_project")],
    ["a preparation with no launch after it", () => prepareProject("p", false), answer],
    ["a preparation that fails, so no launch follows", () => prepareProject("p"), failing("prepare_project")],
    ["a preparation and its launch in one click", () => prepareProject("p"), answer],
    ["a preparation whose launch fails", () => prepareProject("p"), failing("launch_project")],
  ])("%s: asked once, after the last command of the click answered", async (_, run, respond) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.respond(respond);
    await act(async () => {
      void run();
      await vi.advanceTimersByTimeAsync(20000);
    });
    expect(installedAsked()).toBe(1);
    const last = Math.max(indexOf("launch_project"), indexOf("prepare_project"));
    expect(indexOf("quarn_list_packages")).toBeGreaterThan(last);
  });

  it("a launch asks only once it has ended, not at its completion event", async () => {
    let answerLaunch: (reply: string) => void = () => {};
    bridge.respond((m) => {
      if (m.cmd !== "launch_project") return answer(m);
      dispatchEvent("launch-progress-event", { projectId: "p", phase: "complete", message: "Houdini launched successfully" });
      return new Promise<string>((resolve) => (answerLaunch = resolve));
    });
    await act(async () => {
      void launchProject("p", true);
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(bridge.messages.some((m) => m.cmd === "launch_project")).toBe(true);
    expect(installedAsked()).toBe(0);
    await act(async () => {
      answerLaunch(ok({ success: true, processId: 7, logPath: null, error: null, reportPath: null }));
      await vi.advanceTimersByTimeAsync(10000);
    });
    expect(installedAsked()).toBe(1);
  });

  // A restart relaunches the session's project through the backend, which sends the launch's
  // steps as a launch started elsewhere does: its completion asks nothing, the restart's end does.
  const SESSION = { sessionId: "s-1", pid: 4242, projectId: "q", useDevOverrides: true, state: "running" } as unknown as SessionView;
  it.each([
    ["that launches", ok({ success: true, processId: 8, logPath: null, error: null, reportPath: null }), true],
    ["whose launch fails after the stop", err({ code: "package_error", message: "Failed to install packages" }), false],
  ])("a session's restart %s: asked once", async (_, reply, completes) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.respond((m) => {
      if (m.cmd !== "sessions_restart") return answer(m);
      if (completes) dispatchEvent("launch-progress-event", { projectId: "q", phase: "complete", message: "Houdini launched successfully" });
      return reply;
    });
    await act(async () => root.render(<RestartConfirm session={SESSION} title="q" onDone={() => {}} />));
    const restart = [...document.querySelectorAll("button")].find((b) => b.textContent === "Restart");
    await act(async () => {
      restart?.click();
      await vi.advanceTimersByTimeAsync(10000);
    });
    expect(bridge.messages.filter((m) => m.cmd === "sessions_restart").map((m) => m.args)).toEqual([{ sessionId: "s-1", useDevOverrides: true }]);
    expect(installedAsked()).toBe(1);
  });
});
