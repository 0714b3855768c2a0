import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent } from "../lib/bridge";
import { notify } from "../lib/notifications";
import { installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { LEFT_OUT_PREFIX, PREPARED_LEFT_OUT_PREFIX, launchProject, prepareProject, resetDataStores } from "./data";
import { useProgress } from "./shell";

// The stepper and the status line both show the progress store's message: every text it ever holds
// during a run is what they ever paint.

const RAW = "Failed to connect to registry: HTTP status 503 Service Unavailable for url (http://127.0.0.1:9/api/v1/packages/acme/side)";
const LEFT_OUT = `acme/side (the package registry answered HTTP 503 (${RAW}) and no version is installed)`;

let bridge: FakeBridge;
let shown: string[];
let stop: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  shown = [];
  stop = useProgress.subscribe((s) => {
    for (const p of [s.launch, s.preparation]) if (p) shown.push(p.message);
  });
});
afterEach(() => {
  stop();
  resetDataStores();
  notify.dismiss();
  vi.useRealTimers();
  bridge.uninstall();
});

describe("the progress of a run that went ahead without packages", () => {
  it.each([
    ["a launch", "launch_project", "launch-progress-event", `${LEFT_OUT_PREFIX}${LEFT_OUT}`, () => launchProject("p"), "Houdini launched without acme/side: the package registry"],
    ["a preparation", "prepare_project", "preparation-progress-event", `${PREPARED_LEFT_OUT_PREFIX}${LEFT_OUT}`, () => prepareProject("p", false), "Project is ready without acme/side: the package registry"],
  ])("%s shows the window's sentence from its first frame, never the registry's address", async (_, command, event, message, run, sentence) => {
    bridge = installFakeBridge((m) => {
      if (m.cmd !== command) return ok([]);
      dispatchEvent(event, { projectId: "p", phase: "resolving", message: `Resolving acme/side: ${RAW}` });
      dispatchEvent(event, { projectId: "p", phase: "complete", message, progress: 100 });
      return ok(command === "launch_project" ? { success: true, processId: 7, logPath: null, error: null, reportPath: null } : null);
    });
    void run();
    await vi.advanceTimersByTimeAsync(10000);
    expect(shown.some((text) => text.startsWith(sentence))).toBe(true);
    expect(shown.filter((text) => text.includes("http://") || text.includes("Failed to connect"))).toEqual([]);
  });
});
