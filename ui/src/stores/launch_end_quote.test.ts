import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionView } from "../bindings";
import { notify, useNotifications } from "../lib/notifications";
import { installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { launchProject, resetDataStores } from "./data";
import { useOutcomes } from "./outcomes";

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge(() => ok(null));
});
afterEach(() => {
  resetDataStores();
  vi.useRealTimers();
  bridge.uninstall();
  notify.dismiss();
});

describe("a Houdini that did not start", () => {
  const LINE = "Please check for a valid license server host.";
  const started = "2026-12-16T10:00:00+00:00";
  const crashed: SessionView = {
    sessionId: "s-7",
    launchNonce: "n",
    pid: 5151,
    port: null,
    state: "crashed",
    projectId: "p1",
    hipFile: null,
    activity: null,
    lastHeartbeat: null,
    source: "spawned",
    startedAt: started,
    exit: { code: 3, kind: "crash", at: "2026-12-16T10:00:01.200+00:00" },
    useDevOverrides: false,
    projectName: "Shot",
  };
  const APP_LOG = [
    "[2026-12-16][10:00:01][vostrelle_desktop_lib::launch::log_file][INFO] Session s-6 (pid 4141) ended; the last line of its launch log: another session's words",
    `[2026-12-16][10:00:01][vostrelle_desktop_lib::launch::log_file][INFO] Session s-7 (pid 5151) ended; the last line of its launch log: ${LINE}`,
    "",
  ].join("\n");

  it("quotes what its launch log ends with on the status line as on its card", async () => {
    let lists = 0;
    bridge.respond((m) => {
      if (m.cmd === "sessions_list") return ok(lists++ === 0 ? [] : [crashed]);
      if (m.cmd === "launch_project") return ok({ success: true, processId: 5151, logPath: "/logs/houdini-p1.log", error: null, reportPath: null });
      if (m.cmd === "read_app_log") return ok(APP_LOG);
      return ok(null);
    });
    void launchProject("p1");
    await vi.advanceTimersByTimeAsync(3000);

    const said = `Houdini stopped 1 second after it started, with exit code 3. Its launch log ends: “${LINE}”`;
    expect(useOutcomes.getState().byKey["p1"]).toMatchObject({ title: "Did not start", sentence: said });
    expect(useNotifications.getState().current).toMatchObject({ type: "error", message: "Project: Houdini did not start", description: said });
  });
});
