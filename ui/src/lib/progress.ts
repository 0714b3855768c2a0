import type { LaunchPhase, PreparationPhase } from "../bindings";

// The phases of a preparation and of a launch in the order the backend goes through them;
// "complete" counts as the last one. A preparation fetches the Houdini installer, checks it and
// only then installs it.
export const PREPARATION_PHASES: readonly PreparationPhase[] = [
  "checking",
  "fetching_builds",
  "downloading",
  "verifying",
  "installing_houdini",
  "syncing_packages",
];
export const LAUNCH_PHASES: readonly LaunchPhase[] = ["syncing", "building", "preparing", "resolving", "launching"];

export const PHASE_LABELS: Readonly<Record<string, string>> = {
  checking: "Checking",
  fetching_builds: "Fetching builds",
  installing_houdini: "Installing Houdini",
  downloading: "Downloading",
  verifying: "Verifying",
  syncing_packages: "Syncing packages",
  syncing: "Syncing",
  building: "Building",
  preparing: "Preparing",
  resolving: "Resolving",
  launching: "Launching",
  complete: "Complete",
};

export interface ActiveProgress {
  kind: "preparation" | "launch";
  projectId: string;
  phase: string;
  message: string;
  percent?: number | null;
  bytesDownloaded?: number | null;
  totalBytes?: number | null;
  /** The Houdini download under way, which the user can cancel. */
  downloadId?: string | null;
  /**
   * A preparation that goes on to launch, or the launch that follows it: one click's steps, counted
   * as one run (the launch's steps come after the preparation's).
   */
  joined?: boolean;
}

/** Where a progress stands on its stepper: its phases, its 0-based index, whether it is done. */
export interface StepperPlace {
  phases: readonly string[];
  index: number;
  complete: boolean;
}

/**
 * A progress's place among the phases its stepper shows: its own kind's, or for one click that
 * prepares and launches, the preparation's then the launch's. "complete" stands on the last of
 * its own phases.
 */
export function stepperPlace(progress: Pick<ActiveProgress, "kind" | "phase" | "joined">): StepperPlace {
  const own: readonly string[] = progress.kind === "preparation" ? PREPARATION_PHASES : LAUNCH_PHASES;
  const complete = progress.phase === "complete";
  const at = complete ? own.length - 1 : Math.max(0, own.indexOf(progress.phase));
  if (!progress.joined) return { phases: own, index: at, complete };
  const offset = progress.kind === "launch" ? PREPARATION_PHASES.length : 0;
  return { phases: [...PREPARATION_PHASES, ...LAUNCH_PHASES], index: offset + at, complete };
}

/** The 1-based position of a phase and the number of phases; "complete" sits at the last. */
export function phasePosition(kind: ActiveProgress["kind"], phase: string): { position: number; count: number } {
  const phases: readonly string[] = kind === "preparation" ? PREPARATION_PHASES : LAUNCH_PHASES;
  const index = phase === "complete" ? phases.length - 1 : phases.indexOf(phase);
  return { position: Math.max(0, index) + 1, count: phases.length };
}

/**
 * The phase to show for `next` after `shown`: never an earlier one. A finished download reports
 * "Download complete" as a download after its check, and a cached installer is checked before it
 * is "downloaded"; the steps still only go forward.
 */
export function forwardPhase(kind: ActiveProgress["kind"], shown: string | null, next: string): string {
  const phases: readonly string[] = kind === "preparation" ? PREPARATION_PHASES : LAUNCH_PHASES;
  if (shown === null || next === "complete") return next;
  if (!phases.includes(next)) return shown;
  return phasePosition(kind, next).position < phasePosition(kind, shown).position ? shown : next;
}

/**
 * The phase and message to show for an event after `shown`. The finished download's last report
 * ("Download complete", or "Using cached installer") comes as a download at 100% after the
 * installer's check: held at the check, it says the check passed rather than speak of the download
 * under the check's name.
 */
export function forwardStep(
  kind: ActiveProgress["kind"],
  shown: string | null,
  next: { phase: string; message: string; progress?: number | null },
): { phase: string; message: string } {
  const phase = forwardPhase(kind, shown, next.phase);
  const checked = phase === "verifying" && next.phase === "downloading" && next.progress === 100;
  return { phase, message: checked ? "Installer verified" : next.message };
}

/** The status line's text for a running preparation or launch: "Bravo: Downloading (42%) (4/6)". */
export function progressLine(projectName: string, progress: ActiveProgress): string {
  const place = stepperPlace(progress);
  const position = place.index + 1;
  const count = place.phases.length;
  let text = `${projectName}: ${progress.message}`;
  if (progress.kind === "preparation" && progress.phase === "downloading" && typeof progress.percent === "number") {
    text += ` (${Math.floor(progress.percent)}%)`;
  }
  return `${text} (${position}/${count})`;
}

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/** A size for people: "512 B", "1.5 MB", "12 GB". */
export function formatBytes(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 10 ? 0 : 1;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}
