import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../bindings";
import { notify, useNotifications } from "../lib/notifications";
import { err, installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { dispatchEvent } from "../lib/bridge";
import {
  LEFT_OUT_PREFIX,
  PHASE_MIN_MS,
  PREPARED_LEFT_OUT_PREFIX,
  PUSH_DELAY_MS,
  cancelPush,
  checkLaunches,
  launchProject,
  missingPackages,
  pacedProgress,
  prepareProject,
  pullProjects,
  resetDataStores,
  schedulePush,
  useProjects,
  watchLeftOutPackages,
  watchRunsElsewhere,
} from "./data";
import { noteFailureAt, useOutcomes } from "./outcomes";
import { useProgress } from "./shell";

let bridge: FakeBridge;
const pushes = () => bridge.messages.filter((m) => m.cmd === "sync_push_projects").length;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge(() => ok([]));
});
afterEach(() => {
  cancelPush();
  vi.useRealTimers();
  bridge.uninstall();
  notify.dismiss();
});

describe("the push of local changes", () => {
  it("waits for a burst of changes to settle and sends them once", async () => {
    schedulePush();
    await vi.advanceTimersByTimeAsync(PUSH_DELAY_MS - 100);
    schedulePush();
    await vi.advanceTimersByTimeAsync(PUSH_DELAY_MS - 100);
    expect(pushes()).toBe(0);
    await vi.advanceTimersByTimeAsync(200);
    expect(pushes()).toBe(1);
  });

  it("shows what the account now holds, and puts a failure on the status line", async () => {
    const project = { id: "p1", name: "Bravo" };
    bridge.respond((m) => (m.cmd === "sync_push_projects" ? ok([project]) : ok(null)));
    schedulePush(0);
    await vi.advanceTimersByTimeAsync(10);
    expect(useProjects.getState().data).toEqual([project]);

    bridge.respond((m) => (m.cmd === "sync_push_projects" ? err({ code: "network_error", message: "connection refused" }) : ok(null)));
    schedulePush(0);
    await vi.advanceTimersByTimeAsync(10);
    expect(useNotifications.getState().current).toMatchObject({ type: "error", message: "Failed to send your projects to your Vostrelle account", description: "connection refused" });
    expect(useProjects.getState().data).toEqual([project]);
  });
});

describe("the account's pull and push answering after a save", () => {
  afterEach(() => resetDataStores());

  it.each([
    ["pull", "sync_pull_projects", (): void => void pullProjects({ pushAfter: false })],
    ["push", "sync_push_projects", (): void => schedulePush(0)],
  ] as const)("the %s leaves the saved project as saved", async (_, cmd, ask) => {
    const before = { id: "p-bravo", name: "Bravo", bannerUrl: "https://cdn.vostrelle.test/banners/bravo.png" } as unknown as Project;
    const saved = { ...before, bannerUrl: null };
    let answer: (reply: string) => void = () => {};
    // The list read after the pull stays out of the way: only the pull's or push's answer counts.
    bridge.respond((m): Promise<string> => new Promise((resolve) => (m.cmd === cmd ? (answer = resolve) : undefined)));
    useProjects.getState().set([before]);
    ask();
    await vi.advanceTimersByTimeAsync(10);
    expect(bridge.messages.some((m) => m.cmd === cmd)).toBe(true);
    // What the form's save shows, then the answer asked before it, with the banner still set.
    useProjects.getState().set([saved]);
    answer(ok([before]));
    await vi.advanceTimersByTimeAsync(10);
    expect(useProjects.getState().data).toEqual([saved]);
  });
});

describe("a launch or preparation that went ahead without packages", () => {
  const RAW = "Failed to connect to registry: error sending request for url (http://127.0.0.1:9/api/v1/packages/acme/side): Operation timed out after 1501 milliseconds with 0 bytes received";
  const UNREACHABLE = `acme/side (the package registries could not be asked (${RAW}) and no version is installed)`;
  const launched = (events: [string, unknown][]) => {
    let launched = false;
    bridge.respond((m) => {
      // Houdini's session is still being looked for while the card is read.
      if (m.cmd !== "launch_project") return launched ? new Promise(() => {}) : ok([]);
      launched = true;
      for (const [name, payload] of events) dispatchEvent(name, payload);
      return ok({ success: true, processId: 7, logPath: null, error: null, reportPath: null });
    });
  };

  it.each([
    [
      "a registry that did not answer: said so, and to try again when it answers",
      [
        ["project-packages-missing-event", { projectId: "p", name: "P", packageCount: 1 }],
        ["launch-progress-event", { projectId: "p", phase: "complete", message: `${LEFT_OUT_PREFIX}${UNREACHABLE}` }],
      ],
      "acme/side: the package registry could not be reached and no version is installed. Try again when it answers.",
      ["acme/side"],
    ],
    [
      "packages gone from the store after the sync: preparing installs them again",
      [
        ["project-packages-missing-event", { projectId: "p", name: "P", packageCount: 2 }],
        ["launch-progress-event", { projectId: "p", phase: "complete", message: "Houdini launched successfully" }],
      ],
      "2 packages could not be installed, so Houdini started without them. Prepare the project to install them.",
      undefined,
    ],
  ] as [string, [string, unknown][], string, string[] | undefined][])("%s", async (_, events, sentence, waitsFor) => {
    const stop = watchLeftOutPackages();
    launched(events);
    void launchProject("p");
    await vi.advanceTimersByTimeAsync(100);
    const note = useOutcomes.getState().byKey.p;
    expect(note).toMatchObject({ tone: "warning", title: "Launched without packages", sentence });
    expect(note?.waitsFor).toEqual(waitsFor);
    expect(useNotifications.getState().current).toMatchObject({ type: "warning", message: '"P" launched without its packages', description: sentence });
    expect(useNotifications.getState().current?.description).not.toContain("http://");
    stop();
    resetDataStores();
  });

  it("a preparation's note stays after its stepper says Prepared", async () => {
    const stop = watchLeftOutPackages();
    bridge.respond((m) => {
      if (m.cmd !== "prepare_project") return ok([]);
      dispatchEvent("preparation-progress-event", { projectId: "p", phase: "complete", message: `${PREPARED_LEFT_OUT_PREFIX}${UNREACHABLE}`, progress: 100 });
      return ok(null);
    });
    void prepareProject("p", false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(useProgress.getState().preparation).toBeNull();
    expect(useOutcomes.getState().byKey.p).toMatchObject({
      tone: "warning",
      title: "Prepared without packages",
      sentence: "acme/side: the package registry could not be reached and no version is installed. Try again when it answers.",
      detail: `${PREPARED_LEFT_OUT_PREFIX}${UNREACHABLE}`,
    });
    stop();
    resetDataStores();
  });
});

describe("a run of the project started elsewhere (the tray, the remote API)", () => {
  const LEFT_OUT = `${LEFT_OUT_PREFIX}acme/side (the package registries could not be asked (refused) and no version is installed)`;
  const EARLIER = { code: "package_error", message: "Failed to parse registry data: error decoding response body for url (http://h/x): expected value at line 1 column 1" };
  let stops: (() => void)[] = [];
  beforeEach(() => {
    stops = [watchLeftOutPackages(), watchRunsElsewhere()];
  });
  afterEach(() => {
    for (const stop of stops) stop();
    resetDataStores();
  });
  const step = (event: string, phase: string, message = "Working...") => dispatchEvent(event, { projectId: "p", phase, message });
  const note = () => useOutcomes.getState().byKey.p;

  it.each([
    ["launch", "launch-progress-event", "preparing"],
    ["preparation", "preparation-progress-event", "checking"],
  ])("a %s ends the earlier run's note at its first step, and only that project's", async (_, event, phase) => {
    noteFailureAt("p", "Launch failed", EARLIER);
    noteFailureAt("q", "Launch failed", EARLIER);
    step(event, phase);
    await vi.advanceTimersByTimeAsync(10);
    expect(note()).toBeUndefined();
    expect(useOutcomes.getState().byKey.q?.title).toBe("Launch failed");
  });

  it("keeps the note its completion brings; one that fails says nothing", async () => {
    noteFailureAt("p", "Launch failed", EARLIER);
    step("launch-progress-event", "preparing");
    step("launch-progress-event", "resolving");
    step("launch-progress-event", "complete", LEFT_OUT);
    await vi.advanceTimersByTimeAsync(10);
    expect(note()).toMatchObject({ title: "Launched without packages", waitsFor: ["acme/side"] });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(note()?.title).toBe("Launched without packages");

    // The next one fails after its first step: nothing is left of the one before.
    step("launch-progress-event", "syncing", "Checking for updates...");
    await vi.advanceTimersByTimeAsync(10);
    expect(note()).toBeUndefined();
  });

  it("leaves a launch started here to its own note, and stops watching its Houdini once another launch begins", async () => {
    const started = new Date().toISOString();
    let sessions: unknown[] = [];
    bridge.respond((m) => {
      if (m.cmd === "sessions_list") return ok(sessions);
      if (m.cmd !== "launch_project") return ok([]);
      step("launch-progress-event", "preparing");
      step("launch-progress-event", "launching", "Starting Houdini...");
      sessions = [{ sessionId: "s1", projectId: "p", pid: 7, state: "starting", startedAt: started, lastHeartbeat: null }];
      step("launch-progress-event", "complete", "Houdini launched successfully");
      return ok({ success: true, processId: 7, logPath: null, error: null, reportPath: null });
    });
    void launchProject("p");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(useProgress.getState().launch).toBeNull();
    expect(note()?.title).toBe("Launched");

    // Another launch of the project begins elsewhere; the first Houdini then dies in its first
    // seconds: that is the earlier run's news, no longer the card's.
    step("launch-progress-event", "preparing");
    sessions = [];
    await checkLaunches();
    await vi.advanceTimersByTimeAsync(10);
    expect(note()).toBeUndefined();
  });
});

describe("missingPackages", () => {
  const store = [
    { name: "wave-tools", version: "1.2.3" },
    { name: "pyro-kit", version: "1.0.0" },
    { name: "pyro-kit", version: "2.0.0" },
  ];
  const builds = (...versions: [string, string | null][]) => versions.map(([version, houdiniCompat]) => ({ version, houdiniCompat }));
  it("sorts the enabled specs the store does not answer into missing and not installable", () => {
    const project = { packageIds: ["acme/wave-tools@^1.2", "acme/pyro-kit", "acme/smoke@1.0.0", "acme/wave-tools@1.2.3"], disabledPackageIds: ["acme/smoke@1.0.0"] };
    // The registries pin pyro-kit 3.0.0, which is not installed.
    expect(missingPackages(project, store, () => builds(["3.0.0", null], ["1.0.0", null]))).toEqual({
      missing: ["acme/pyro-kit"],
      notInstallable: ["acme/wave-tools@^1.2"],
      unsuited: [],
    });
    expect(missingPackages({ packageIds: null }, store, () => null)).toEqual({ missing: [], notInstallable: [], unsuited: [] });
    // Switched off by package, whatever version the switch names, as the launch leaves it out.
    expect(missingPackages({ packageIds: ["acme/smoke@2.0.0"], disabledPackageIds: ["acme/smoke"] }, store, () => null)).toEqual({ missing: [], notInstallable: [], unsuited: [] });
  });

  it("reads the project's Houdini version: a build that admits it is pinned, and none admitting it is said", () => {
    const newestFirst = builds(["2.0.0", ">=21.0"], ["1.0.0", ">=20.0, <21"]);
    expect(missingPackages({ packageIds: ["acme/pyro-kit"], houdiniVersion: "20.5.410" }, [store[1]!], () => newestFirst)).toEqual({ missing: [], notInstallable: [], unsuited: [] });
    expect(missingPackages({ packageIds: ["acme/pyro-kit"], houdiniVersion: "21.0" }, [store[1]!], () => newestFirst)).toEqual({ missing: ["acme/pyro-kit"], notInstallable: [], unsuited: [] });
    expect(missingPackages({ packageIds: ["acme/pyro-kit"], houdiniVersion: "19.5" }, store, () => newestFirst)).toEqual({ missing: [], notInstallable: [], unsuited: ["acme/pyro-kit"] });
  });
});

describe("pacedProgress", () => {
  const at = (phase: string, message = phase) => ({ kind: "launch" as const, projectId: "p", phase, message });
  const shown = () => useProgress.getState().launch?.message;

  it("keeps each phase up long enough to read, while updates within a phase show at once", async () => {
    const paced = pacedProgress();
    paced.push(at("syncing"));
    paced.push(at("building"));
    paced.push(at("resolving", "Resolving 1"));
    paced.push(at("resolving", "Resolving 2"));
    expect(shown()).toBe("syncing");
    await vi.advanceTimersByTimeAsync(PHASE_MIN_MS);
    expect(shown()).toBe("building");
    await vi.advanceTimersByTimeAsync(PHASE_MIN_MS);
    expect(shown()).toBe("Resolving 2");
    paced.push(at("resolving", "Resolving 3"));
    expect(shown()).toBe("Resolving 3");
    let settled = false;
    void paced.settle().then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(PHASE_MIN_MS);
    expect(settled).toBe(true);
    paced.stop();
    useProgress.getState().clear("launch");
  });
});
