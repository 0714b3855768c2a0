import type { DevBuildLaunchError, DevBuildLine, DevBuildOutcome, DevBuildSnapshot, DevBuildStart } from "../bindings";

// The Build tab's model: the events of a developer-package build, and the snapshot of the same
// build, go through one sequence filter so every item is written once, whichever way it came.

export type { DevBuildSnapshot };

export type BuildStatus =
  | { kind: "idle" }
  | { kind: "building"; profile: string; packages: number }
  | { kind: "done"; success: boolean; packagesBuilt: number; failedPackage: string | null }
  | { kind: "launchFailed"; outcome: BuildStatus };

/** What the console writes to; xterm.js's Terminal satisfies it. */
export interface ConsoleSink {
  clear(): void;
  writeln(text: string): void;
}

const INFO = (text: string) => `\x1b[1;36m${text}\x1b[0m`;
const ERROR = (text: string) => `\x1b[31m${text}\x1b[0m`;

export type BuildEvent =
  | { name: "dev-build-start"; payload: DevBuildStart }
  | { name: "dev-build-line"; payload: DevBuildLine }
  | { name: "dev-build-outcome"; payload: DevBuildOutcome }
  | { name: "dev-build-launch-error"; payload: DevBuildLaunchError };

export class BuildConsole {
  private lastSeq = 0;
  status: BuildStatus = { kind: "idle" };

  constructor(
    private readonly sink: ConsoleSink,
    private readonly onStatus: (status: BuildStatus) => void = () => {},
  ) {}

  /** Accepts a sequence number only when it is above the last accepted one. */
  private accept(seq: number): boolean {
    if (!(seq > this.lastSeq)) return false;
    this.lastSeq = seq;
    return true;
  }

  private setStatus(status: BuildStatus) {
    this.status = status;
    this.onStatus(status);
  }

  handle(event: BuildEvent): void {
    if (!this.accept(event.payload.seq)) return;
    switch (event.name) {
      case "dev-build-start": {
        const { packages, profile } = event.payload;
        this.sink.clear();
        this.sink.writeln(INFO(`Building ${packages} dev package(s) — profile: ${profile}`));
        this.setStatus({ kind: "building", profile, packages });
        break;
      }
      case "dev-build-line": {
        const { stream, text } = event.payload;
        this.sink.writeln(stream === "info" ? INFO(text) : stream === "stderr" ? ERROR(text) : text);
        break;
      }
      case "dev-build-outcome": {
        const { success, packagesBuilt, failedPackage } = event.payload;
        this.sink.writeln("");
        if (success) this.sink.writeln(INFO(`Build succeeded (${packagesBuilt} package(s)).`));
        else this.sink.writeln(ERROR(`Build FAILED${failedPackage ? ` in ${failedPackage}` : ""}.`));
        this.setStatus({ kind: "done", success, packagesBuilt, failedPackage });
        break;
      }
      case "dev-build-launch-error": {
        this.sink.writeln("");
        this.sink.writeln(ERROR(`Launch failed after build: ${event.payload.message}`));
        this.setStatus({ kind: "launchFailed", outcome: this.status });
        break;
      }
    }
  }

  /** Feeds a snapshot's start, lines, outcome and launch error, in that order. */
  applySnapshot(snapshot: DevBuildSnapshot): void {
    if (snapshot.start) this.handle({ name: "dev-build-start", payload: snapshot.start });
    for (const line of snapshot.lines) this.handle({ name: "dev-build-line", payload: line });
    if (snapshot.outcome) this.handle({ name: "dev-build-outcome", payload: snapshot.outcome });
    if (snapshot.launchError) this.handle({ name: "dev-build-launch-error", payload: snapshot.launchError });
  }
}

/** A snapshot of a build that has started and has no outcome yet: the Build tab should show. */
export function snapshotIsBuilding(snapshot: DevBuildSnapshot): boolean {
  return snapshot.start !== null && snapshot.outcome === null;
}

/** The folder of a file path: everything up to its last "/" or "\". */
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(0, cut);
}

/** The badge of the Build tab's header; null when idle. */
export function statusBadge(status: BuildStatus): string | null {
  switch (status.kind) {
    case "idle":
      return null;
    case "building":
      return `Building · ${status.profile}`;
    case "launchFailed":
      return "Launch failed";
    case "done":
      return status.success ? "Succeeded" : "Failed";
  }
}
