import { describe, expect, it } from "vitest";
import type { SessionView } from "../bindings";
import { judgeLaunch, lastLaunchLogLine, newLaunchWatch, quotingLastLine, type LaunchVerdict, type LaunchWatch } from "./launches";

const T0 = Date.parse("2026-12-14T10:00:00Z");
const at = (ms: number) => new Date(T0 + ms).toISOString().replace("Z", "+00:00");

function session(over: Partial<SessionView>): SessionView {
  return {
    sessionId: "s-new",
    launchNonce: "n",
    pid: 5151,
    port: null,
    state: "starting",
    projectId: "p1",
    hipFile: null,
    activity: null,
    lastHeartbeat: null,
    source: "spawned",
    startedAt: at(0),
    exit: null,
    useDevOverrides: false,
    projectName: "Bravo",
    ...over,
  };
}
const ended = (ms: number, state: "exited" | "crashed", code: number | null, kind: string) => session({ state, exit: { code, kind, at: at(ms) } });

/** A watch whose launch has answered with pid 5151; the lists from number 1 on are asked after it. */
function answered(before: SessionView[] = []): LaunchWatch {
  const watch = newLaunchWatch("p1", before);
  watch.pid = 5151;
  watch.answeredFrom = 1;
  return watch;
}
const sentence = (v: LaunchVerdict) => (v.kind === "ended" ? `${v.end.tone} ${v.end.title}: ${v.end.sentence}` : v.kind);

describe("how a launched Houdini ended", () => {
  it.each<[string, SessionView, string]>([
    ["a licence failure at once", ended(1200, "crashed", 3, "crash"), "error Did not start: Houdini stopped 1 second after it started, with exit code 3. Its launch log says why."],
    ["a clean exit in its first seconds", ended(4000, "exited", 0, "clean"), "error Did not start: Houdini stopped 4 seconds after it started, with exit code 0. Its launch log says why."],
    ["a signal at once", ended(300, "crashed", null, "killed"), "error Did not start: Houdini was ended by a signal less than a second after it started."],
    ["a crash an hour in", ended(2 * 3_600_000 + 5, "crashed", 1, "crash"), "error Crashed: Houdini stopped after 2 hours, with exit code 1."],
    ["a kill a few minutes in", ended(3 * 60_000, "crashed", null, "killed"), "warning Ended by a signal: Houdini was ended by a signal after 3 minutes."],
    ["a wait that failed", ended(90_000, "crashed", null, "unknown"), "error Crashed: Houdini stopped after 1 minute; how it ended was not recorded."],
    // The user closing Houdini after working in it is no news.
    ["a clean exit after a while", ended(10 * 60_000, "exited", 0, "clean"), "quiet"],
    // A Houdini that checked in had started: an end in its first seconds is an end, not a failed start.
    ["a signal from outside 16 s in, after its check-in", { ...ended(16_000, "crashed", null, "killed"), lastHeartbeat: at(2_000) }, "warning Ended by a signal: Houdini was ended by a signal after 16 seconds."],
    ["a crash 11 s in, after its check-in", { ...ended(11_000, "crashed", 139, "crash"), lastHeartbeat: at(2_000) }, "error Crashed: Houdini stopped after 11 seconds, with exit code 139."],
    ["a clean exit 5 s in, after its check-in", { ...ended(5_000, "exited", 0, "clean"), lastHeartbeat: at(2_000) }, "quiet"],
    ["a signal 16 s in, before any check-in", ended(16_000, "crashed", null, "killed"), "error Did not start: Houdini was ended by a signal 16 seconds after it started."],
    ["a session still starting", session({}), "watching"],
    ["a session running", session({ state: "running" }), "watching"],
  ])("%s", (_name, listed, expected) => {
    expect(sentence(judgeLaunch(answered(), [listed], 1))).toBe(expected);
  });
});

describe("which session is the launch's", () => {
  it("is never one the project had before the launch, nor one of another process", () => {
    const old = session({ sessionId: "s-old", pid: 4242, state: "crashed", exit: { code: 1, kind: "crash", at: at(500) } });
    const other = session({ sessionId: "s-other", pid: 7777, state: "crashed", exit: { code: 2, kind: "crash", at: at(500) } });
    const watch = answered([old]);
    // None of them is this launch's session, which this list (asked before the answer) does not show yet.
    expect(sentence(judgeLaunch(watch, [old, other, session({ projectId: "p2", sessionId: "s-p2", state: "crashed" })], 0))).toBe("watching");
  });

  it("is found before the launch answers, by its project, when Houdini dies first", () => {
    const watch = newLaunchWatch("p1", []);
    expect(sentence(judgeLaunch(watch, [ended(800, "crashed", 3, "crash")], 0))).toMatch(/^error Did not start: Houdini stopped less than a second after it started, with exit code 3/);
  });
});

describe("a session missing from a list", () => {
  it.each<[string, (w: LaunchWatch) => void, number, number, string]>([
    ["asked for before the launch answered", (w) => (w.answeredFrom = null), 1, T0, "watching"],
    ["asked for before the answer came", (w) => (w.answeredFrom = 3), 2, T0, "watching"],
    ["never seen, after the answer: ended and swept at once", () => {}, 1, T0, "error Did not start: Houdini stopped right after it started. Its launch log says why."],
    [
      "seen starting, gone a few seconds later",
      (w) => Object.assign(w, { sessionId: "s-new", startedAt: at(0), lastSeenIn: 1 }),
      2,
      T0 + 6_000,
      "error Did not start: Houdini stopped within 6 seconds of starting. Its launch log says why.",
    ],
    ["seen in a newer list than this one", (w) => Object.assign(w, { sessionId: "s-new", startedAt: at(0), lastSeenIn: 4 }), 3, T0 + 6_000, "watching"],
    [
      "seen checked in, gone a few seconds later",
      (w) => Object.assign(w, { sessionId: "s-new", startedAt: at(0), lastSeenIn: 1, checkedIn: true }),
      2,
      T0 + 6_000,
      "quiet",
    ],
    ["seen running, gone an hour later", (w) => Object.assign(w, { sessionId: "s-new", startedAt: at(0), lastSeenIn: 1 }), 2, T0 + 3_600_000, "quiet"],
  ])("%s", (_name, arrange, listed, now, expected) => {
    const watch = answered();
    arrange(watch);
    expect(sentence(judgeLaunch(watch, [], listed, now))).toBe(expected);
  });

  it("after a list showed it checked in, says nothing of a failed start", () => {
    const watch = answered();
    expect(sentence(judgeLaunch(watch, [session({ state: "running", lastHeartbeat: at(1_500) })], 1))).toBe("watching");
    expect(sentence(judgeLaunch(watch, [], 2, T0 + 12_000))).toBe("quiet");
  });
});

describe("a session the user ended", () => {
  it.each<[string, SessionView[], number]>([
    ["killed six seconds in", [ended(6_000, "crashed", null, "killed")], T0 + 6_000],
    ["killed a minute in", [ended(60_000, "crashed", null, "killed")], T0 + 60_000],
    ["killed and swept before a list showed its end", [], T0 + 6_000],
  ])("%s ends quietly", (_name, listed, now) => {
    const watch = answered();
    judgeLaunch(watch, [session({ state: "running" })], 1);
    watch.endedByUser = true;
    expect(sentence(judgeLaunch(watch, listed, 2, now))).toBe("quiet");
  });

  it("is still watched while it runs on", () => {
    const watch = answered();
    watch.endedByUser = true;
    expect(sentence(judgeLaunch(watch, [session({ state: "running" })], 1))).toBe("watching");
  });
});

describe("what a Houdini that did not start last said", () => {
  const LOG = [
    "[2026-12-16][00:01:02][vostrelle_desktop_lib::launch::log_file][INFO] Session s-7 (pid 5151) ended; the last line of its launch log: Please check for a valid license server host.",
    "[2026-12-16][00:01:03][vostrelle_desktop_lib::launch::log_file][INFO] Session s-8 (pid 6161) ended; the last line of its launch log: first",
    "[2026-12-16][00:01:04][vostrelle_desktop_lib::launch::log_file][INFO] Session s-8 (pid 6161) ended; the last line of its launch log: No licenses could be found.\r",
    "",
  ].join("\n");
  it.each([
    ["its session's line", "s-7", 5151, "Please check for a valid license server host."],
    ["the latest of its session's lines", "s-8", null, "No licenses could be found."],
    ["its process's, when no list showed its session", null, 5151, "Please check for a valid license server host."],
    ["another session's, never", "s-9", 5151, null],
  ])("%s", (_, sessionId, pid, line) => {
    expect(lastLaunchLogLine(LOG, sessionId, pid)).toBe(line);
  });

  it("is quoted in place of the pointer to the log", () => {
    expect(quotingLastLine("Houdini stopped 1 second after it started, with exit code 3. Its launch log says why.", "No licenses could be found.")).toBe(
      "Houdini stopped 1 second after it started, with exit code 3. Its launch log ends: “No licenses could be found.”",
    );
    expect(quotingLastLine("Houdini crashed after 2 minutes.", "x")).toBe("Houdini crashed after 2 minutes.");
  });
});
