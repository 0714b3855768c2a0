import type { SessionView } from "../bindings";
import { useNotifications } from "../lib/notifications";

// What became of the Houdini a card launched, read from the sessions list. The backend keeps an
// ended session listed (with how it ended) only until the reaper's next sweep, at most five seconds
// later, and may even end and drop it before the launch has answered; so a watch starts before the
// launch is asked for, takes every list the session-changed events bring, and judges a session
// that is missing from a list asked for after the launch answered.

/** How soon after its start an ended Houdini counts as one that did not get going. */
export const EARLY_EXIT_MS = 30_000;

const LIVE: ReadonlySet<string> = new Set(["starting", "running", "unresponsive", "bridge_unavailable"]);

export interface LaunchWatch {
  projectId: string;
  /** The project's sessions listed before the launch: none of them is this launch's. */
  before: ReadonlySet<string>;
  /** From the launch's answer; null until it has answered. */
  pid: number | null;
  logPath: string | null;
  /** The number of the first list asked for after the launch answered; null until then. */
  answeredFrom: number | null;
  /** This launch's session, once a list has shown it, and the number of the last list that did. */
  sessionId: string | null;
  startedAt: string | null;
  lastSeenIn: number;
  /** A list has shown the session checked in on the session socket: that Houdini got going. */
  checkedIn: boolean;
  /** Set once the launch's end has had its word on the card. */
  ended: boolean;
  /** The user asked for this session's end (Kill, Restart, a project's Stop): it is no failure. */
  endedByUser: boolean;
}

export function newLaunchWatch(projectId: string, before: readonly SessionView[]): LaunchWatch {
  return {
    projectId,
    before: new Set(before.filter((s) => s.projectId === projectId).map((s) => s.sessionId)),
    pid: null,
    logPath: null,
    answeredFrom: null,
    sessionId: null,
    startedAt: null,
    lastSeenIn: -1,
    checkedIn: false,
    ended: false,
    endedByUser: false,
  };
}

/** How a watched launch ended, when that is worth a word on its card. */
export interface LaunchEnd {
  tone: "error" | "warning";
  /** "Did not start", "Crashed" or "Ended by a signal". */
  title: string;
  sentence: string;
}

export type LaunchVerdict =
  | { kind: "watching" }
  /** The session ended without a word to say: a clean exit after its first seconds, or the user's own end of it. */
  | { kind: "quiet" }
  | { kind: "ended"; end: LaunchEnd };

/**
 * Whether `session` is the watched launch's: the one the watch has seen, or, before it has seen
 * one, a session of its project that was not there before the launch and has its process.
 */
export function isWatchedSession(watch: LaunchWatch, session: Pick<SessionView, "sessionId" | "projectId" | "pid">): boolean {
  if (watch.sessionId !== null) return session.sessionId === watch.sessionId;
  return session.projectId === watch.projectId && !watch.before.has(session.sessionId) && (watch.pid === null || session.pid === null || session.pid === watch.pid);
}

function thisLaunch(watch: LaunchWatch, sessions: readonly SessionView[]): SessionView | undefined {
  const mine = sessions.filter((s) => isWatchedSession(watch, s));
  if (watch.sessionId !== null) return mine[0];
  return mine.sort((a, b) => Date.parse(b.startedAt) - Date.parse(a.startedAt))[0];
}

/** "less than a second", "1 second", "12 seconds", "3 minutes", "2 hours". */
export function spanText(ms: number): string {
  const plural = (n: number, unit: string) => `${n} ${unit}${n === 1 ? "" : "s"}`;
  if (!Number.isFinite(ms) || ms < 1000) return "less than a second";
  if (ms < 60_000) return plural(Math.floor(ms / 1000), "second");
  if (ms < 3_600_000) return plural(Math.floor(ms / 60_000), "minute");
  return plural(Math.floor(ms / 3_600_000), "hour");
}

/**
 * Whether a session's Houdini checked in on the session socket: only a running Houdini does, and
 * every check-in stamps a heartbeat, which stays on the record after the end.
 */
export function checkedIn(session: Pick<SessionView, "lastHeartbeat">): boolean {
  return session.lastHeartbeat !== null && session.lastHeartbeat !== undefined;
}

/**
 * The sentence for a session that ended: that Houdini stopped, how soon, and its exit code or signal.
 * An end in the first seconds reads as a failed start only while Houdini had not checked in; one
 * that had is an end (or a crash) like a later one.
 */
export function endOf(session: Pick<SessionView, "state" | "startedAt" | "exit" | "lastHeartbeat">): LaunchEnd | null {
  const exit = session.exit;
  const lasted = exit ? Date.parse(exit.at) - Date.parse(session.startedAt) : NaN;
  const early = !(lasted >= EARLY_EXIT_MS) && !checkedIn(session);
  if (!early && session.state !== "crashed") return null;
  const when = early ? `${spanText(lasted)} after it started` : `after ${spanText(lasted)}`;
  const why = early ? ` ${LOG_SAYS_WHY}` : "";
  if (exit?.kind === "killed") {
    return { tone: early ? "error" : "warning", title: early ? "Did not start" : "Ended by a signal", sentence: `Houdini was ended by a signal ${when}.` };
  }
  const title = early ? "Did not start" : "Crashed";
  if (exit && exit.code !== null) return { tone: "error", title, sentence: `Houdini stopped ${when}, with exit code ${exit.code}.${why}` };
  return { tone: "error", title, sentence: `Houdini stopped ${when}; how it ended was not recorded.${why}` };
}

/**
 * Judges a watched launch against one sessions list, the `listed`-th asked for; updates what the
 * watch has seen. A launch that has not answered yet, or whose session is still up, is watched on.
 */
export function judgeLaunch(watch: LaunchWatch, sessions: readonly SessionView[], listed: number, now: number = Date.now()): LaunchVerdict {
  const session = thisLaunch(watch, sessions);
  if (session) {
    watch.sessionId = session.sessionId;
    watch.startedAt = session.startedAt;
    watch.lastSeenIn = Math.max(watch.lastSeenIn, listed);
    if (checkedIn(session)) watch.checkedIn = true;
    if (LIVE.has(session.state)) return { kind: "watching" };
    if (watch.endedByUser) return { kind: "quiet" };
    const end = endOf(session);
    return end ? { kind: "ended", end } : { kind: "quiet" };
  }
  // Missing from a list asked for before the session was there, or before the list that last
  // showed it, says nothing.
  if (watch.answeredFrom === null || listed < watch.answeredFrom || listed <= watch.lastSeenIn) return { kind: "watching" };
  if (watch.endedByUser) return { kind: "quiet" };
  // Gone without its end being seen: ended and swept between two lists. One that had checked in
  // got going, and how it ended is not known: said no more of than a later end.
  const since = watch.startedAt === null ? 0 : now - Date.parse(watch.startedAt);
  if (watch.checkedIn || (watch.startedAt !== null && since >= EARLY_EXIT_MS)) return { kind: "quiet" };
  const soon = watch.startedAt === null ? "right after it started" : `within ${spanText(Math.max(since, 1000))} of starting`;
  return { kind: "ended", end: { tone: "error", title: "Did not start", sentence: `Houdini stopped ${soon}. ${LOG_SAYS_WHY}` } };
}

/** What the end of a Houdini that did not start says of its launch log until its last line is known. */
export const LOG_SAYS_WHY = "Its launch log says why.";

// "Session <id> (pid <pid>) ended; the last line of its launch log: <line>", as the application log holds it.
const LAST_LINE = /Session (\S+) \(pid (\d+)\) ended; the last line of its launch log: (.*)$/;

/**
 * The last line Houdini wrote to its launch log, as the application log recorded it when the session
 * `sessionId` (or, before a list showed its session, the process `pid`) ended; null when not recorded.
 */
export function lastLaunchLogLine(appLog: string, sessionId: string | null, pid: number | null): string | null {
  const lines = appLog.split("\n");
  for (let i = lines.length - 1; i >= 0; i -= 1) {
    const found = LAST_LINE.exec((lines[i] ?? "").replace(/\r$/, ""));
    if (!found) continue;
    if ((sessionId !== null && found[1] === sessionId) || (sessionId === null && pid !== null && found[2] === String(pid))) return found[3] ?? null;
  }
  return null;
}

/** The sentence of a Houdini that did not start, quoting what its launch log ends with. */
export function quotingLastLine(sentence: string, line: string): string {
  return sentence.endsWith(LOG_SAYS_WHY) ? `${sentence.slice(0, -LOG_SAYS_WHY.length)}Its launch log ends: “${line}”` : sentence;
}

/** Quotes `line` on the status line as on the card, while its notification `id` is the one shown. */
export function quoteOnStatusLine(id: number, line: string): void {
  const current = useNotifications.getState().current;
  if (current?.id !== id || current.description === undefined) return;
  useNotifications.setState({ current: { ...current, description: quotingLastLine(current.description, line) } });
}
