import { describe, expect, it } from "vitest";
import { signInErrorText } from "./signInErrors";
import { PREPARATION_PHASES, forwardPhase, formatBytes, progressLine, type ActiveProgress } from "./progress";

describe("sign-in error text", () => {
  it.each([
    ["PROVIDER_DENIED", null, "Sign-in was cancelled."],
    ["provider_denied", "ignored", "Sign-in was cancelled."],
    ["State_Expired", null, "Your sign-in session expired. Please try again."],
    ["RATE_LIMITED", "x", "Too many sign-in attempts. Please wait a moment and try again."],
    ["SOMETHING_NEW", "  The provider is down  ", "The provider is down"],
    ["SOMETHING_NEW", "   ", "Sign-in failed (SOMETHING_NEW)."],
    ["weird_code", null, "Sign-in failed (weird_code)."],
  ])("code %j with description %j reads %j", (code, description, text) => {
    expect(signInErrorText(code, description)).toBe(text);
  });
});

describe("status line progress", () => {
  const prep = (phase: string, extra: Partial<ActiveProgress> = {}): ActiveProgress => ({
    kind: "preparation",
    projectId: "p",
    phase,
    message: "Working",
    ...extra,
  });
  it.each<[ActiveProgress, string]>([
    [prep("downloading", { percent: 42.4 }), "Bravo: Working (42%) (3/6)"],
    [prep("downloading", { percent: 99.99 }), "Bravo: Working (99%) (3/6)"],
    [prep("downloading"), "Bravo: Working (3/6)"],
    [prep("checking"), "Bravo: Working (1/6)"],
    [prep("verifying"), "Bravo: Working (4/6)"],
    [prep("installing_houdini", { percent: 10 }), "Bravo: Working (5/6)"],
    [prep("complete"), "Bravo: Working (6/6)"],
    [{ kind: "launch", projectId: "p", phase: "resolving", message: "Resolving packages" }, "Bravo: Resolving packages (4/5)"],
    [{ kind: "launch", projectId: "p", phase: "complete", message: "Launched" }, "Bravo: Launched (5/5)"],
    // One Launch click of an unprepared card: the preparation's steps, then the launch's, as one count.
    [prep("checking", { joined: true }), "Bravo: Working (1/11)"],
    [prep("complete", { joined: true }), "Bravo: Working (6/11)"],
    [{ kind: "launch", projectId: "p", phase: "syncing", message: "Starting", joined: true }, "Bravo: Starting (7/11)"],
    [{ kind: "launch", projectId: "p", phase: "complete", message: "Launched", joined: true }, "Bravo: Launched (11/11)"],
  ])("%j reads %j", (progress, line) => {
    expect(progressLine("Bravo", progress)).toBe(line);
  });
});

describe("sizes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [50 * 1024 * 1024, "50 MB"],
    [3.2 * 1024 ** 3, "3.2 GB"],
    [-1, ""],
  ])("%d bytes read %j", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe("preparation steps", () => {
  // The phases of real preparations, as the backend sends them: a fresh download (whose
  // "Download complete" follows its check), a cached installer, and a build already installed.
  it.each([
    [
      "fresh download",
      ["checking", "fetching_builds", "downloading", "downloading", "verifying", "downloading", "installing_houdini", "installing_houdini", "syncing_packages", "complete"],
      [1, 2, 3, 3, 4, 4, 5, 5, 6, 6],
    ],
    ["cached installer", ["checking", "fetching_builds", "verifying", "downloading", "installing_houdini", "syncing_packages", "complete"], [1, 2, 4, 4, 5, 6, 6]],
    ["installed build", ["checking", "syncing_packages", "complete"], [1, 6, 6]],
  ])("a %s goes forward only", (_name, sent, positions) => {
    let shown: string | null = null;
    const seen = sent.map((phase) => {
      shown = forwardPhase("preparation", shown, phase);
      return PREPARATION_PHASES.indexOf(shown as never) + 1 || PREPARATION_PHASES.length;
    });
    expect(seen).toEqual(positions);
  });
});
