import {
  commands,
  events,
  type HoudiniInstallation,
  type ProfilerSpec,
  type Project,
  type QuarnPackage,
  type SessionView,
  type TeamProject,
} from "../bindings";
import { errorMessage, reportError } from "../lib/errors";
import { describeLeftOut, progressWords } from "../lib/leftOut";
import { notify, useNotifications } from "../lib/notifications";
import { specState, specUnsuited, usePublishedAge, type PublishedOf } from "../lib/packageUse";
import { failedAt, resultAt, useOutcomes } from "./outcomes";
import { forwardPhase, forwardStep, type ActiveProgress } from "../lib/progress";
import { LOG_SAYS_WHY, isWatchedSession, judgeLaunch, lastLaunchLogLine, newLaunchWatch, quoteOnStatusLine, quotingLastLine, type LaunchEnd, type LaunchWatch } from "./launches";
import { onScopeChange, useProgress, useScope } from "./shell";
import { createResource } from "./resource";

// The lists behind the views. Each is loaded by its view and again on refresh-all.

function currentOrg(): string | null {
  const scope = useScope.getState().scope;
  return scope.kind === "organization" ? scope.slug : null;
}

export const useProjects = createResource<Project>(() => commands.getProjects(), "Failed to load projects");
export const useTeamProjects = createResource<TeamProject>(() => {
  const org = currentOrg();
  return org ? commands.teamListMyProjects({ orgSlug: org }) : commands.userListTeamProjects();
}, "Failed to load team projects");
export const useDrafts = createResource(() => commands.teamProjectDraftList(), "Failed to load team project drafts");
export const useInstallations = createResource<HoudiniInstallation>(
  () => commands.discoverHoudiniInstallations(),
  "Failed to discover Houdini installations",
);
export const useTeams = createResource(() => {
  const org = currentOrg();
  return org ? commands.teamList({ orgSlug: org }) : Promise.resolve([]);
}, "Failed to load teams");
export const useCreatorPackages = createResource(() => {
  const org = currentOrg();
  return org ? commands.creatorListOrgPackages({ organization: org }) : commands.creatorListPackages();
}, "Failed to load your packages");
export const useDevPackages = createResource(() => commands.listAllDevPackages(), "Failed to load development packages");
export const useInstalledPackages = createResource(() => commands.quarnListPackages(), "Failed to load installed packages");
export const useSessions = createResource(() => commands.sessionsList(), "Failed to load sessions");
export const useAutosaves = createResource(() => commands.sessionsListAutosaves(), "Failed to load autosaves");

// Lists kept per scope hold only the current scope's entries: a scope change drops them. An error
// on the status line was about the scope left behind, so it goes too.
onScopeChange(() => {
  for (const store of [useTeamProjects, useTeams, useCreatorPackages]) store.getState().reset();
  if (useNotifications.getState().current?.type === "error") useNotifications.getState().dismiss();
});

// Each card's last launch, watched until its Houdini ends: an end in its first seconds, or a
// crash, stays on the card as a sentence until the card's next launch.
const launchWatches = new Map<string, LaunchWatch>();
let listsAsked = 0;

function concludeLaunch(watch: LaunchWatch, end: LaunchEnd): void {
  launchWatches.delete(watch.projectId);
  watch.ended = true;
  const openLog = () => {
    if (watch.logPath) void commands.openPath({ path: watch.logPath }).catch((e: unknown) => reportError("Failed to open the launch log", e));
  };
  // The path comes with the launch's answer, which a Houdini that dies at once may beat.
  const action = { label: "Open launch log", run: openLog };
  useOutcomes.getState().set(watch.projectId, { tone: end.tone, title: end.title, sentence: end.sentence, code: null, detail: null, action });
  const headline = `${projectName(watch.projectId)}: Houdini ${end.title === "Did not start" ? "did not start" : "stopped"}`;
  const shown =
    end.tone === "error"
      ? notify.error(headline, { description: end.sentence, action: { label: "Open launch log", onClick: openLog } })
      : notify.warning(headline, { description: end.sentence });
  if (end.sentence.endsWith(LOG_SAYS_WHY)) void quoteLastLogLine(watch, shown);
}

/** How often, and how far apart, the application log is read for what a Houdini that did not start last said. */
const LAST_LINE_TRIES = 5;
const LAST_LINE_RETRY_MS = 300;

/**
 * Quotes on the card, and on the status line while its notification `shown` is up, what a Houdini
 * that did not start last wrote to its launch log. The backend records it in the application log as
 * the session ends, which a sessions list may show first: the log is read again a few times before
 * the note is left as it is.
 */
async function quoteLastLogLine(watch: LaunchWatch, shown: number): Promise<void> {
  const note = useOutcomes.getState().byKey[watch.projectId];
  for (let attempt = 0; attempt < LAST_LINE_TRIES; attempt += 1) {
    if (attempt > 0) await pause(LAST_LINE_RETRY_MS);
    const appLog = await commands.readAppLog({ maxBytes: 256 * 1024 }).catch(() => null);
    const line = typeof appLog === "string" ? lastLaunchLogLine(appLog, watch.sessionId, watch.pid) : null;
    if (line === null) continue;
    const current = useOutcomes.getState().byKey[watch.projectId];
    // A newer note (the next launch's) is not touched.
    if (note && current === note) useOutcomes.getState().set(watch.projectId, { ...note, sentence: quotingLastLine(note.sentence, line) });
    quoteOnStatusLine(shown, line);
    return;
  }
}

/** Lists the sessions and judges every watched launch by them. */
export async function checkLaunches(): Promise<void> {
  if (launchWatches.size === 0) return;
  const listed = ++listsAsked;
  const sessions = await commands.sessionsList().catch(() => null);
  if (!Array.isArray(sessions)) return;
  for (const watch of [...launchWatches.values()]) {
    // A newer launch of the same card has taken its place.
    if (launchWatches.get(watch.projectId) !== watch) continue;
    const verdict = judgeLaunch(watch, sessions, listed);
    if (verdict.kind === "ended") concludeLaunch(watch, verdict.end);
    else if (verdict.kind === "quiet") {
      launchWatches.delete(watch.projectId);
      if (useOutcomes.getState().byKey[watch.projectId]?.title === "Launched") useOutcomes.getState().clear(watch.projectId);
    }
  }
}

/**
 * The user is ending `session` (Kill, Restart, a project's Stop): the launch it came from ends
 * quietly, not as a failure. Returns what takes that back when the request is refused.
 */
export function endedByUser(session: Pick<SessionView, "sessionId" | "projectId" | "pid">): () => void {
  const watches = [...launchWatches.values()].filter((watch) => isWatchedSession(watch, session));
  for (const watch of watches) watch.endedByUser = true;
  return () => {
    for (const watch of watches) watch.endedByUser = false;
  };
}

/** While a launch is watched, each change of the sessions lists them again. */
export function watchLaunchedSessions(): () => void {
  return events.listen("session-changed-event", () => void checkLaunches());
}

/** Pulls the personal projects from the account and shows them; then sends up what changed here meanwhile. */
export async function pullProjects({ pushAfter = true }: { pushAfter?: boolean } = {}): Promise<void> {
  try {
    // A project saved here while the pull runs is newer than the pull's answer: it stays as saved.
    const show = useProjects.getState().asking();
    const projects = await commands.syncPullProjects();
    show(projects);
    void useProjects.getState().load();
    // The pull has sent the owed deletions already; rows changed here still wait for a push.
    if (pushAfter && projects.some((p) => p.syncStatus !== "synced")) schedulePush(0);
  } catch (error) {
    reportError("Failed to pull projects from your account", error);
  }
}

/** How long the push waits after a local change, so a burst of edits goes up as one push. */
export const PUSH_DELAY_MS = 1500;
let pushTimer: ReturnType<typeof setTimeout> | null = null;
let pushing: Promise<void> | null = null;
let pushAgain = false;

async function pushNow(): Promise<void> {
  if (pushing) {
    pushAgain = true;
    return pushing;
  }
  pushing = (async () => {
    do {
      pushAgain = false;
      try {
        const show = useProjects.getState().asking();
        const projects = await commands.syncPushProjects();
        // The rows now carry their server ids and "synced": the list shows that without a reload,
        // unless the list changed here meanwhile: the push that change asks for shows it.
        if (Array.isArray(projects)) show(projects);
      } catch (error) {
        reportError("Failed to send your projects to your Vostrelle account", error);
      }
    } while (pushAgain);
  })();
  try {
    await pushing;
  } finally {
    pushing = null;
  }
}

/**
 * Sends the personal projects changed or deleted on this computer to the account, in the
 * background, once the changes have settled; failures go to the status line.
 */
export function schedulePush(delayMs: number = PUSH_DELAY_MS): void {
  if (pushTimer !== null) clearTimeout(pushTimer);
  pushTimer = setTimeout(() => {
    pushTimer = null;
    void pushNow();
  }, delayMs);
}

/** Drops a push that has not started yet (after sign-out). */
export function cancelPush(): void {
  if (pushTimer !== null) clearTimeout(pushTimer);
  pushTimer = null;
}

/** The package every project takes unless it opts out. */
export const DEFAULT_PACKAGE = "vostrelle/vostrelle";

/** A spec's package: the text before its last "@" when that is neither its first nor its last character. */
function specPackage(spec: string): string {
  const at = spec.lastIndexOf("@");
  return at <= 0 || at === spec.length - 1 ? spec : spec.slice(0, at);
}

/**
 * The specs a project's launch installs, as the backend's preparation takes them: its own packages
 * without the switched-off ones (matched by package, whatever the version), and the default package
 * first unless the project opts out of it or lists it itself.
 */
export function effectivePackageSpecs(project: {
  packageIds?: readonly string[] | null;
  disabledPackageIds?: readonly string[] | null;
  includeDefaultPackage?: boolean | null;
}): string[] {
  const disabled = new Set((project.disabledPackageIds ?? []).map(specPackage));
  const kept = (project.packageIds ?? []).filter((spec) => !disabled.has(specPackage(spec)));
  const listsDefault = kept.some((spec) => specPackage(spec) === DEFAULT_PACKAGE);
  return project.includeDefaultPackage !== false && !listsDefault ? [DEFAULT_PACKAGE, ...kept] : kept;
}

/** The variables a project's launch sets, as the backend reads them: a switched-off one counts as not set. */
export function effectiveEnvVars(project: {
  envVars?: Readonly<Record<string, string>> | null;
  disabledEnvVars?: readonly string[] | null;
}): Record<string, string> {
  const off = new Set(project.disabledEnvVars ?? []);
  return Object.fromEntries(Object.entries(project.envVars ?? {}).filter(([key]) => !off.has(key)));
}

/**
 * Every spec a project names, switched off or not, and the default package unless it opts out: what
 * a Houdini it launched may still hold, since it may have started before a package was switched off.
 */
export function projectSpecs(project: { packageIds?: string[] | null; includeDefaultPackage?: boolean | null }): string[] {
  const specs = project.packageIds ?? [];
  return project.includeDefaultPackage === false ? specs : [...specs, DEFAULT_PACKAGE];
}

/**
 * A project's own specs (without the switched-off ones; the default package comes with the
 * application's own preparation) that are not ready: `missing` when the version they use is not
 * installed, `notInstallable` when they name a range, which no preparation can install; and
 * `unsuited`, those whose version the project's Houdini turns off (its range excludes that Houdini).
 */
export function missingPackages(
  project: { packageIds?: string[] | null; disabledPackageIds?: string[] | null; houdiniVersion?: string | null },
  installed: readonly (Pick<QuarnPackage, "name" | "version"> & { houdiniCompat?: string | null })[],
  publishedOf: PublishedOf,
): { missing: string[]; notInstallable: string[]; unsuited: string[] } {
  const out = { missing: [] as string[], notInstallable: [] as string[], unsuited: [] as string[] };
  const houdini = project.houdiniVersion ?? "";
  for (const spec of effectivePackageSpecs({ ...project, includeDefaultPackage: false })) {
    const state = specState(spec, installed, publishedOf, houdini);
    if (state !== "ready") out[state].push(spec);
    if (state !== "notInstallable" && specUnsuited(spec, publishedOf(spec), houdini, installed)) out.unsuited.push(spec);
  }
  return out;
}

/** The installed builds that satisfy a project's Houdini version ("20.5" matches "20.5.410"). */
export function isHoudiniInstalled(version: string, installations: readonly HoudiniInstallation[]): boolean {
  const wanted = version.trim();
  if (wanted === "") return false;
  return installations.some((i) => i.isValid && (i.version === wanted || i.version.startsWith(`${wanted}.`)));
}

export function projectName(projectId: string): string {
  return (
    useProjects.getState().data?.find((p) => p.id === projectId)?.name ??
    useTeamProjects.getState().data?.find((p) => p.id === projectId)?.name ??
    "Project"
  );
}

/** How long the last phase of a finished launch or preparation stays on its card: long enough to read. */
export const FINISHED_PHASE_MS = 1200;
/** The least time a phase is shown before the next one replaces it. */
export const PHASE_MIN_MS = 400;
const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Shows progress so that each phase stays at least `PHASE_MIN_MS`: phases that arrive faster wait
 * their turn, while updates within the phase on show (a download's bytes) replace it at once.
 */
export function pacedProgress(minMs: number = PHASE_MIN_MS) {
  let shownAt = 0;
  let shownPhase: string | null = null;
  const queue: ActiveProgress[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  let idle: (() => void) | null = null;
  const show = (progress: ActiveProgress) => {
    if (progress.phase !== shownPhase) shownAt = Date.now();
    shownPhase = progress.phase;
    useProgress.getState().setProgress(progress);
  };
  const next = () => {
    timer = null;
    const progress = queue.shift();
    if (progress) show(progress);
    if (queue.length > 0) timer = setTimeout(next, minMs);
    else idle?.();
  };
  return {
    push(progress: ActiveProgress) {
      const last = queue.at(-1);
      if (last?.phase === progress.phase) queue[queue.length - 1] = progress;
      else if (queue.length === 0 && (progress.phase === shownPhase || Date.now() - shownAt >= minMs)) show(progress);
      else queue.push(progress);
      if (queue.length > 0 && timer === null) timer = setTimeout(next, Math.max(0, shownAt + minMs - Date.now()));
    },
    /** Resolves once every waiting phase has had its turn (and the last one its time). */
    async settle(): Promise<void> {
      if (queue.length > 0) await new Promise<void>((resolve) => (idle = resolve));
      await pause(Math.max(0, shownAt + minMs - Date.now()));
    },
    stop() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      queue.length = 0;
    },
  };
}

/** How the backend's completed launch begins when it left packages out. */
export const LEFT_OUT_PREFIX = "Houdini launched without ";
/** How the backend's completed preparation begins when it left packages out. */
export const PREPARED_LEFT_OUT_PREFIX = "Project is ready without ";

function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

/**
 * The note and the notification of a launch or a preparation that went ahead without packages: which
 * ones and why, with the backend's own text behind "Details". The note stays until the project's
 * packages change or the registries answer otherwise for one it waits on (see `useCardNote`).
 */
function noteLeftOut(projectId: string, name: string, kind: "launch" | "preparation", message: string): void {
  const prefix = kind === "launch" ? LEFT_OUT_PREFIX : PREPARED_LEFT_OUT_PREFIX;
  const described = describeLeftOut(message, prefix);
  // The title says what went without packages; the note goes on with which ones and why.
  const sentence = described?.reasons ?? `${message.slice(prefix.length)}.`;
  const title = kind === "launch" ? "Launched without packages" : "Prepared without packages";
  resultAt(projectId, "warning", title, sentence, { detail: message, waitsFor: described?.waitsFor ?? [], leftOut: { message, prefix, notFound: [] } });
  notify.warning(kind === "launch" ? `"${name}" launched without its packages` : `"${name}" was prepared without its packages`, { description: sentence });
}

/**
 * Notes every launch and preparation, wherever it was started (here, the tray, the remote API), that
 * went ahead without packages. The launch's "packages missing" event comes before its last step and
 * carries only a count; its completion names the packages and why, so the note waits for it. A
 * launch that completes without naming any had none on disk after its sync (the package cache was
 * deleted): preparing installs them again.
 */
export function watchLeftOutPackages(): () => void {
  const missing = new Map<string, { name: string; packageCount: number }>();
  const stops = [
    events.listen("project-packages-missing-event", (e) => void missing.set(e.payload.projectId, e.payload)),
    events.listen("launch-progress-event", (e) => {
      const { projectId, phase, message } = e.payload;
      // A launch starts by setting up the project folder: a count left by one that failed later is stale.
      if (phase === "preparing") missing.delete(projectId);
      if (phase !== "complete") return;
      const seen = missing.get(projectId);
      missing.delete(projectId);
      const name = seen?.name ?? projectName(projectId);
      if (message.startsWith(LEFT_OUT_PREFIX)) {
        noteLeftOut(projectId, name, "launch", message);
      } else if (seen) {
        const description = `${plural(seen.packageCount, "package", "packages")} could not be installed, so Houdini started without them. Prepare the project to install them.`;
        resultAt(projectId, "warning", "Launched without packages", description);
        notify.warning(`"${name}" launched without its packages`, { description });
      }
    }),
    events.listen("preparation-progress-event", (e) => {
      const { projectId, phase, message } = e.payload;
      if (phase === "complete" && message.startsWith(PREPARED_LEFT_OUT_PREFIX)) noteLeftOut(projectId, projectName(projectId), "preparation", message);
    }),
  ];
  return () => {
    for (const stop of stops) stop();
  };
}

/**
 * The projects whose preparation or launch this window runs: their ends renew the registries' lists
 * themselves, and their starts end the card's note.
 */
const runsHere = new Set<string>();

/**
 * Every spec a project names, in whichever list holds it (a team project with the user's draft too),
 * and the default package unless it opts out: what a preparation or launch of it may have pinned.
 */
function namedSpecs(projectId: string): string[] {
  const personal = useProjects.getState().data?.find((p) => p.id === projectId);
  const team = useTeamProjects.getState().data?.find((p) => p.id === projectId);
  const draft = useDrafts.getState().data?.find((d) => d.projectId === projectId)?.data;
  const drafted = draft !== null && typeof draft === "object" ? (draft as { packageIds?: unknown }).packageIds : undefined;
  const draftSpecs = Array.isArray(drafted) ? drafted.filter((spec): spec is string => typeof spec === "string") : [];
  return [...(personal ? projectSpecs(personal) : []), ...(team ? projectSpecs(team) : []), ...draftSpecs];
}

/** A project's preparation or launch has ended: the registries' lists of its packages, and only those, are asked again once. */
export function renewPublishedOf(projectId: string): void {
  usePublishedAge.getState().renew(namedSpecs(projectId));
}

/**
 * Projects a run of this window is launching or preparing (a session's restart too), with how many
 * such runs: each renews the installed packages itself when it ends (`renewingInstalled`), so the
 * completion event it sends on its way renews none.
 */
const installsHere = new Map<string, number>();

/**
 * Runs `run`, a command this window starts that may install packages into the store (a launch, a
 * preparation, a session's restart, the project form's read of its packages), and renews the
 * installed packages once when it ends, whether it succeeded or failed: what it installed counts on
 * the cards at once, and a failed run may have installed some packages before it failed.
 * `projectId` names the project it launches or prepares, whose completion event then leaves the
 * renewal to it (`watchPublishedRenewals`).
 */
export async function renewingInstalled<T>(projectId: string | null, run: () => Promise<T>): Promise<T> {
  if (projectId !== null) installsHere.set(projectId, (installsHere.get(projectId) ?? 0) + 1);
  try {
    return await run();
  } finally {
    if (projectId !== null) {
      const left = (installsHere.get(projectId) ?? 1) - 1;
      if (left > 0) installsHere.set(projectId, left);
      else installsHere.delete(projectId);
    }
    void useInstalledPackages.getState().load();
  }
}

/**
 * Once a preparation or launch that no card started (the tray, the remote API, a session's restart)
 * completes, renews the registries' lists of its project's packages, and the installed packages
 * unless a command of this window still waits on that run (a restart from the sessions list): the
 * command renews them once it ends, as every run this window starts does (`renewingInstalled`).
 * What the run installed counts on the cards at once. One started elsewhere that fails sends no
 * completion: the cards count what it installed at the next renewal.
 */
export function watchPublishedRenewals(): () => void {
  const completed = (projectId: string, phase: string) => {
    if (phase !== "complete" || runsHere.has(projectId)) return;
    renewPublishedOf(projectId);
    if (!installsHere.has(projectId)) void useInstalledPackages.getState().load();
  };
  const stops = [
    events.listen("launch-progress-event", (e) => completed(e.payload.projectId, e.payload.phase)),
    events.listen("preparation-progress-event", (e) => completed(e.payload.projectId, e.payload.phase)),
  ];
  return () => {
    for (const stop of stops) stop();
  };
}

/**
 * Ends a project's note when a preparation or launch of it that its card did not start (the tray,
 * the remote API, a session's restart) sends a step: a card speaks of the project's latest run, and a
 * run started from the card ends the note itself. Such a run sends nothing when it fails, so the card
 * then says nothing of it rather than what an earlier run met. Every step but the completion ends the
 * note: the events name no run and a launch does not always begin with the same step, and the
 * completion brings the run's own note (`watchLeftOutPackages`). A new launch also stops the watch on
 * the earlier launch's Houdini, as a launch from the card does.
 */
export function watchRunsElsewhere(): () => void {
  const ended = (projectId: string, phase: string) => phase !== "complete" && !runsHere.has(projectId);
  const stops = [
    events.listen("launch-progress-event", (e) => {
      if (!ended(e.payload.projectId, e.payload.phase)) return;
      launchWatches.delete(e.payload.projectId);
      useOutcomes.getState().clear(e.payload.projectId);
    }),
    events.listen("preparation-progress-event", (e) => {
      if (ended(e.payload.projectId, e.payload.phase)) useOutcomes.getState().clear(e.payload.projectId);
    }),
  ];
  return () => {
    for (const stop of stops) stop();
  };
}

/**
 * Runs a launch with its progress shown while it lasts; its result stays on the project's card, and
 * what it installed counts on the cards once it ends.
 */
export function launchProject(projectId: string, useDevOverrides = false, profiler: ProfilerSpec | null = null): Promise<void> {
  return renewingInstalled(projectId, () => runLaunch(projectId, useDevOverrides, profiler, false));
}

/**
 * The launch itself. `afterPreparation`: the launch ends the preparation of the same click, whose
 * steps its own follow.
 */
async function runLaunch(projectId: string, useDevOverrides: boolean, profiler: ProfilerSpec | null, afterPreparation: boolean): Promise<void> {
  const paced = pacedProgress();
  useOutcomes.getState().clear(projectId);
  launchWatches.delete(projectId);
  const joined = afterPreparation;
  runsHere.add(projectId);
  let shown: string | null = "syncing";
  paced.push({ kind: "launch", projectId, phase: "syncing", message: "Starting", joined });
  const stop = events.listen("launch-progress-event", (e) => {
    if (e.payload.projectId !== projectId) return;
    shown = forwardPhase("launch", shown, e.payload.phase);
    // The sentence the card will say shows from the first frame, never the backend's raw text.
    paced.push({ kind: "launch", projectId, phase: shown, message: progressWords(e.payload.message, LEFT_OUT_PREFIX), joined });
  });
  try {
    // Watched from before the launch is asked for: its Houdini may end before the answer comes.
    const before = await commands.sessionsList().catch(() => null);
    const watch = newLaunchWatch(projectId, Array.isArray(before) ? before : []);
    launchWatches.set(projectId, watch);
    const result = await commands.launchProject({ projectId, useDevOverrides, ...(profiler ? { profiler } : {}) });
    if (result && result.success === false) throw new Error(result.error ?? "Launch failed");
    watch.pid = result?.processId ?? null;
    watch.logPath = result?.logPath ?? null;
    watch.answeredFrom = listsAsked + 1;
    // The last use moved: the card says so.
    void useProjects.getState().load();
    void useSessions.getState().load();
    const stillWatched = () => launchWatches.get(projectId) === watch;
    // A launch that went ahead without the project's packages left its warning on the card already
    // (`watchLeftOutPackages`).
    if (stillWatched() && useOutcomes.getState().byKey[projectId]?.tone !== "warning") {
      const profiled = result?.reportPath ? ` The profiler writes its report to ${result.reportPath}.` : "";
      resultAt(projectId, "success", "Launched", `Houdini is starting; it shows under Sessions.${profiled}`);
      notify.success(`${projectName(projectId)} launched`, result?.reportPath ? { description: `The profiler writes its report to ${result.reportPath}` } : undefined);
    }
    await checkLaunches();
    await paced.settle();
    // A Houdini already gone is not shown as launched.
    if (!watch.ended) {
      useProgress.getState().setProgress({ kind: "launch", projectId, phase: "complete", message: "Launched", joined });
      await pause(FINISHED_PHASE_MS);
    }
  } catch (error) {
    launchWatches.delete(projectId);
    failedAt(projectId, "Launch failed", error);
  } finally {
    stop();
    paced.stop();
    useProgress.getState().clear("launch");
    // What the launch pinned is the registries' answer of now: the views ask again about its packages.
    runsHere.delete(projectId);
    renewPublishedOf(projectId);
  }
}

/** The backend's answer to a download the user cancelled: no failure. */
export function isCancelledDownload(error: unknown): boolean {
  return errorMessage(error) === "Download cancelled";
}

/** The phases in which a preparation fetches and installs a Houdini build. */
const HOUDINI_INSTALL_PHASES: ReadonlySet<string> = new Set(["fetching_builds", "downloading", "verifying", "installing_houdini"]);

/**
 * Prepares a project (Houdini build and packages), then launches it. The installed packages are
 * renewed once, when the click's last run ends: the launch, or the preparation when no launch
 * follows it (`thenLaunch` false, or the preparation failed).
 */
export function prepareProject(projectId: string, thenLaunch = true): Promise<void> {
  return renewingInstalled(projectId, async () => {
    if ((await runPreparation(projectId, thenLaunch)) && thenLaunch) await runLaunch(projectId, false, null, true);
  });
}

/** The preparation itself; whether it prepared the project. */
async function runPreparation(projectId: string, thenLaunch: boolean): Promise<boolean> {
  const paced = pacedProgress();
  let shown: string | null = "checking";
  // One click that prepares and launches counts its steps as one run.
  const joined = thenLaunch;
  paced.push({ kind: "preparation", projectId, phase: "checking", message: "Checking", joined });
  // The Houdini download inside a preparation runs under "project-" and the project's id; the
  // button that cancels it shows while the installer is being fetched or checked.
  let installingHoudini = false;
  const stop = events.listen("preparation-progress-event", (e) => {
    const p = e.payload;
    if (p.projectId !== projectId) return;
    if (HOUDINI_INSTALL_PHASES.has(p.phase)) installingHoudini = true;
    const transferring = (p.phase === "downloading" || p.phase === "verifying") && p.progress !== 100;
    const step = forwardStep("preparation", shown, p);
    shown = step.phase;
    paced.push({
      downloadId: transferring ? `project-${projectId}` : null,
      kind: "preparation",
      projectId,
      phase: shown,
      message: progressWords(step.message, PREPARED_LEFT_OUT_PREFIX),
      percent: p.progress ?? null,
      bytesDownloaded: p.bytesDownloaded ?? null,
      totalBytes: p.totalBytes ?? null,
      joined,
    });
  });
  let prepared = false;
  useOutcomes.getState().clear(projectId);
  runsHere.add(projectId);
  try {
    await commands.prepareProject({ projectId });
    prepared = true;
    await paced.settle();
    useProgress.getState().setProgress({ kind: "preparation", projectId, phase: "complete", message: "Prepared", joined });
    await pause(FINISHED_PHASE_MS);
  } catch (error) {
    if (isCancelledDownload(error)) {
      resultAt(projectId, "warning", "Cancelled", "The Houdini download was cancelled; nothing was installed.");
      notify.info("Cancelled", { description: `${projectName(projectId)}: the Houdini download was cancelled.` });
    } else {
      failedAt(projectId, "Preparation failed", error);
    }
  } finally {
    stop();
    paced.stop();
    useProgress.getState().clear("preparation");
    runsHere.delete(projectId);
    // The launch that follows renews the lists at its own end.
    if (!(prepared && thenLaunch)) renewPublishedOf(projectId);
  }
  // What a preparation installed stays when a later step fails: a build installed before a
  // package failed must not read as missing.
  if (prepared || installingHoudini) void useInstallations.getState().load();
  return prepared;
}

export function resetDataStores(): void {
  cancelPush();
  launchWatches.clear();
  useOutcomes.getState().reset();
  for (const store of [
    useProjects,
    useTeamProjects,
    useDrafts,
    useTeams,
    useCreatorPackages,
    useDevPackages,
    useInstalledPackages,
    useSessions,
    useAutosaves,
  ]) {
    store.getState().reset();
  }
}
