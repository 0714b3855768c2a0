import { describe, expect, it } from "vitest";
import { BuildConsole, folderOf, statusBadge, type DevBuildSnapshot } from "./buildConsole";

function recorder() {
  const lines: string[] = [];
  return {
    lines,
    sink: {
      clear: () => lines.splice(0),
      writeln: (text: string) => lines.push(text),
    },
  };
}

const start = { seq: 1, packages: 2, profile: "debug" };
const line = (seq: number, stream: string, text: string) => ({ seq, stream, text });
const outcome = (seq: number, success: boolean, failedPackage: string | null = null) => ({
  seq,
  ran: true,
  success,
  packagesBuilt: success ? 2 : 1,
  failedPackage,
  logPath: null,
});

describe("BuildConsole", () => {
  it("writes each kind of item with its colour and tracks the status", () => {
    const { lines, sink } = recorder();
    const c = new BuildConsole(sink);
    c.handle({ name: "dev-build-start", payload: start });
    expect(statusBadge(c.status)).toBe("Building · debug");
    c.handle({ name: "dev-build-line", payload: line(2, "info", "step") });
    c.handle({ name: "dev-build-line", payload: line(3, "stderr", "warn") });
    c.handle({ name: "dev-build-line", payload: line(4, "stdout", "plain") });
    c.handle({ name: "dev-build-outcome", payload: outcome(5, true) });
    expect(lines).toEqual([
      "\x1b[1;36mBuilding 2 dev package(s) — profile: debug\x1b[0m",
      "\x1b[1;36mstep\x1b[0m",
      "\x1b[31mwarn\x1b[0m",
      "plain",
      "",
      "\x1b[1;36mBuild succeeded (2 package(s)).\x1b[0m",
    ]);
    expect(statusBadge(c.status)).toBe("Succeeded");
    c.handle({ name: "dev-build-launch-error", payload: { seq: 6, message: "no houdini" } });
    expect(lines.slice(-1)).toEqual(["\x1b[31mLaunch failed after build: no houdini\x1b[0m"]);
    expect(statusBadge(c.status)).toBe("Launch failed");
  });

  it.each([
    ["names the failed package", "tools", "Build FAILED in tools."],
    ["names none", null, "Build FAILED."],
  ])("a failed build %s", (_label, failed, want) => {
    const { lines, sink } = recorder();
    const c = new BuildConsole(sink);
    c.handle({ name: "dev-build-outcome", payload: outcome(1, false, failed) });
    expect(lines.at(-1)).toBe(`\x1b[31m${want}\x1b[0m`);
    expect(statusBadge(c.status)).toBe("Failed");
  });

  it("drops items at or below the last accepted number, so a snapshot after the events adds nothing", () => {
    const { lines, sink } = recorder();
    const c = new BuildConsole(sink);
    c.handle({ name: "dev-build-start", payload: start });
    c.handle({ name: "dev-build-line", payload: line(2, "stdout", "a") });
    c.handle({ name: "dev-build-line", payload: line(2, "stdout", "again") });
    c.handle({ name: "dev-build-line", payload: line(1, "stdout", "older") });
    c.handle({ name: "dev-build-outcome", payload: outcome(3, true) });
    const before = [...lines];
    const snapshot: DevBuildSnapshot = { start, lines: [line(2, "stdout", "a")], outcome: outcome(3, true), launchError: null };
    c.applySnapshot(snapshot);
    expect(lines).toEqual(before);
  });

  it("replays a snapshot in order: start, lines, outcome, launch error", () => {
    const { lines, sink } = recorder();
    const c = new BuildConsole(sink);
    c.applySnapshot({
      start,
      lines: [line(2, "stdout", "x")],
      outcome: outcome(3, true),
      launchError: { seq: 4, message: "boom" },
    });
    expect(lines.map((l) => l.replace(/\x1b\[[0-9;]*m/g, ""))).toEqual([
      "Building 2 dev package(s) — profile: debug",
      "x",
      "",
      "Build succeeded (2 package(s)).",
      "",
      "Launch failed after build: boom",
    ]);
  });
});

describe("folderOf", () => {
  it.each([
    ["/home/u/.vostrelle/logs/error-reports/r.zip", "/home/u/.vostrelle/logs/error-reports"],
    ["C:\\logs\\r.zip", "C:\\logs"],
  ])("%s", (path, want) => expect(folderOf(path)).toBe(want));
});
