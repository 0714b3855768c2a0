import { useEffect, useState } from "react";
import { create } from "zustand";
import { commands, type QuarnPackage, type SessionView, type TeamProject } from "../bindings";
import { errorMessage } from "../lib/errors";
import { notify } from "../lib/notifications";
import { compareTexts, compareVersions, fullPackageName } from "../lib/packageSpec";
import { specNames, usageCount, usePublished } from "../lib/packageUse";
import { useEvent } from "../lib/useEvent";
import { useAccount } from "../stores/account";
import { effectivePackageSpecs, projectSpecs, useInstallations, useInstalledPackages, useProjects, useSessions } from "../stores/data";
import { listStatus } from "../stores/resource";
import { failedAt, resultAt, useOutcome, useOutcomes } from "../stores/outcomes";
import { useNavigation } from "../stores/shell";
import { Button, Chip, Confirm, ListStates, OutcomeNote, OutcomeRow, Section } from "../components/ui";
import { InstallHoudiniDialog } from "./installed/InstallHoudiniDialog";
import { InstallationChips, InstallationMenu, InstallationProgress, InstalledPackageMenu, MissingBuilds } from "./installed/InstalledExtras";
import { LocateInstallDialog } from "./installed/LocateInstallDialog";

// Every team project of the user, across all organizations: the package store is shared by all of them.
function useAllTeamProjects(refresh: number): { data: TeamProject[] | null; error: string | null } {
  const [state, setState] = useState<{ data: TeamProject[] | null; error: string | null }>({ data: null, error: null });
  useEffect(() => {
    let live = true;
    commands.userListTeamProjects().then(
      (data) => live && setState({ data, error: null }),
      (error: unknown) => live && setState({ data: null, error: errorMessage(error) }),
    );
    return () => {
      live = false;
    };
  }, [refresh]);
  return state;
}

/** The running sessions whose Houdini program lies inside one of the installations at `paths`. */
export function sessionsUsing(paths: readonly string[], sessions: readonly SessionView[]): SessionView[] {
  return sessions.filter(
    (s) => s.state !== "exited" && s.state !== "crashed" && !!s.exePath && paths.some((p) => s.exePath === p || s.exePath?.startsWith(p.endsWith("/") ? p : `${p}/`)),
  );
}

/** "Echo lookdev (pid 4310)": a session as the uninstall question names it. */
export function sessionLabel(s: SessionView): string {
  const name = s.customName ?? s.projectName ?? "Houdini";
  return s.pid === null ? name : `${name} (pid ${s.pid})`;
}

const packageKey = (pkg: Pick<QuarnPackage, "name" | "version">) => `installed-package:${pkg.name}@${pkg.version}`;

/**
 * The note on a version Clean up left in place because the package manager said a running Houdini
 * was using it. It says what was answered then: that Houdini may have ended since, which the window
 * cannot see.
 */
export const KEPT_AT_LAST_CLEANUP = { title: "Kept at the last Clean up", sentence: "A running Houdini was using it. Clean up again once that Houdini has closed." };

/** Where the last Clean up's note is kept, and its title. */
export const CLEANUP_KEY = "installed-packages";
const CLEANED_UP = "Cleaned up";

/** Whether a session is still running (or starting, or being stopped). */
function live(s: SessionView): boolean {
  return s.state !== "exited" && s.state !== "crashed";
}

/**
 * The versions whose last removal the package manager refused because a running Houdini read from
 * them. The window cannot see which Houdini holds what, so a mark says only what the backend last
 * answered, in the past tense: it stays until the version's removal is asked again, whichever
 * sessions end meanwhile.
 */
export const useKeptInUse = create<{
  byKey: Readonly<Record<string, true>>;
  /** The backend answered the removal of `key`: `kept` when it refused it as in use. */
  answered: (key: string, kept: boolean) => void;
}>()((set) => ({
  byKey: {},
  answered: (key, kept) =>
    set((s) => {
      const byKey: Record<string, true> = { ...s.byKey };
      if (kept) byKey[key] = true;
      else delete byKey[key];
      return { byKey };
    }),
}));

/** What Installed says of a stored version's use; a project that names it comes before any Houdini. */
export function usageText(usedBy: number, hold: "kept" | "maybe" | null): string {
  if (usedBy > 0) return `used by ${usedBy} ${usedBy === 1 ? "project" : "projects"}`;
  if (hold === "kept") return "in use at the last Clean up";
  if (hold === "maybe") return "may be in use by a running Houdini";
  return "unused";
}

/** Whether a removal was refused because a running Houdini uses the version (the package manager's in-use refusal). */
export function refusedAsInUse(error: unknown): boolean {
  const code = error !== null && typeof error === "object" && "code" in error ? (error as { code: unknown }).code : null;
  return code === "package_error" && / is in use by another process; /.test(errorMessage(error, ""));
}

const plural = (n: number) => (n === 1 ? "package" : "packages");

/**
 * "2 unused packages and 1 kept at the last Clean up": the versions of one Clean up, named as its
 * question names them. The versions the last Clean up kept are not called unused: whether a Houdini
 * still reads them is the package manager's to say.
 */
function cleanupObjects(unused: number, keptBefore: number): string {
  const fresh = `${unused} unused ${plural(unused)}`;
  if (keptBefore === 0) return fresh;
  if (unused === 0) return `${keptBefore} ${plural(keptBefore)} kept at the last Clean up`;
  return `${fresh} and ${keptBefore} kept at the last Clean up`;
}

/**
 * "Removed 2 unused packages, kept 1 that a running Houdini was using": what one Clean up came to,
 * without the full stop, in the past tense, as it stays true once that Houdini has ended. What went
 * is named as the question named it: unused, kept at the last Clean up, or both.
 */
export function cleanupSummary(removed: { unused: number; keptBefore: number }, kept: number): string {
  const count = removed.unused + removed.keptBefore;
  const held = "that a running Houdini was using";
  if (count === 0) return `Kept ${kept} ${plural(kept)} ${held}`;
  const done = `Removed ${cleanupObjects(removed.unused, removed.keptBefore)}`;
  return kept === 0 ? done : `${done}, kept ${kept} ${held}`;
}

/**
 * What Clean up asks before it tries: "Remove 2 unused packages?", "Remove 1 package kept at the last
 * Clean up?".
 */
export function cleanupQuestion(unused: number, keptBefore: number): string {
  return `Remove ${cleanupObjects(unused, keptBefore)}?`;
}

/**
 * The store's versions in the order a reader looks for them: by the name shown, then by version,
 * lowest first (1.2.1 before 1.10.0).
 */
export function inListOrder(list: readonly QuarnPackage[], name: (pkg: QuarnPackage) => string): QuarnPackage[] {
  return [...list].sort((a, b) => compareTexts(name(a), name(b)) || compareVersions(a.version, b.version));
}

function PackageList({ list, name }: { list: QuarnPackage[]; name: (pkg: QuarnPackage) => string }) {
  return (
    <ul className="list-disc pl-4 font-mono">
      {list.map((p) => (
        <li key={`${p.name}@${p.version}`}>
          {name(p)}@{p.version}
        </li>
      ))}
    </ul>
  );
}

export function InstalledView() {
  const installations = useInstallations();
  const packages = useInstalledPackages();
  const projects = useProjects();
  const sessions = useSessions();
  const refresh = useNavigation((s) => s.refreshCounter);
  const teamProjects = useAllTeamProjects(refresh);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [uninstalling, setUninstalling] = useState<string[] | null>(null);
  const [cleaning, setCleaning] = useState<QuarnPackage[] | null>(null);
  const [installing, setInstalling] = useState<string | null>(null);
  const [locating, setLocating] = useState(false);
  const cleanupOutcome = useOutcome(CLEANUP_KEY);
  useEffect(() => {
    void useInstalledPackages.getState().load();
    if (useInstallations.getState().data === null) void useInstallations.getState().load();
    if (useProjects.getState().data === null) void useProjects.getState().load();
    void useSessions.getState().load();
  }, [refresh]);
  useEvent("session-changed-event", () => void useSessions.getState().load());
  const kept = useKeptInUse((s) => s.byKey);
  // Sessions running from a build about to be uninstalled are named in the question.
  const inUse = uninstalling ? sessionsUsing(uninstalling, sessions.data ?? []) : [];

  // Usage is known only once every project, personal and team, the registries' answers for the specs
  // without a version and the running sessions are known: until then nothing is unused.
  const allProjects = [...(projects.data ?? []), ...(teamProjects.data ?? [])];
  const specs = allProjects.map(effectivePackageSpecs);
  const uses = allProjects.map((p, i) => ({ specs: specs[i] ?? [], houdiniVersion: p.houdiniVersion ?? "" }));
  const { publishedOf, settled } = usePublished(specs.flat());
  const usageKnown = projects.data !== null && teamProjects.data !== null && settled;
  const library = useAccount((s) => s.library);
  const knownPaths = [...specs.flat(), ...library.map((item) => item.path)];
  const shownName = (pkg: QuarnPackage) => fullPackageName(pkg.name, knownPaths);
  const stored = inListOrder(packages.data ?? [], shownName);
  // A running Houdini holds the versions its launch pinned, which the registries may since have moved
  // past: no version of a package its project names is offered for removal while it runs.
  const liveSpecs = allProjects.filter((p) => (sessions.data ?? []).some((s) => s.projectId === p.id && live(s))).flatMap(projectSpecs);
  const mayBeHeld = (pkg: QuarnPackage) => liveSpecs.some((spec) => specNames(spec, pkg));
  // What is known of a Houdini's hold on a version: the package manager said so at the last Clean up, or
  // a running Houdini's project names its package.
  const keptBefore = (pkg: QuarnPackage) => packageKey(pkg) in kept;
  const holdOf = (pkg: QuarnPackage): "kept" | "maybe" | null => (keptBefore(pkg) ? "kept" : mayBeHeld(pkg) ? "maybe" : null);
  // A version the package manager kept is offered again: whether it is still held is its to say, each time.
  const offered = usageKnown && sessions.data !== null ? stored.filter((p) => usageCount(p, uses, publishedOf) === 0 && !mayBeHeld(p)) : [];
  const usageProblem = teamProjects.error ?? (projects.data === null ? projects.error : null);
  // The question names what Clean up will try: the unused versions, and the ones it tries again.
  const cleaningUnused = (cleaning ?? []).filter((p) => !keptBefore(p));
  const cleaningAgain = (cleaning ?? []).filter(keptBefore);

  const uninstall = async (paths: string[]) => {
    for (const path of paths) useOutcomes.getState().clear(`installation:${path}`);
    try {
      if (paths.length === 1 && paths[0] !== undefined) await commands.uninstallHoudini({ path: paths[0] });
      else await commands.uninstallHoudiniBatch({ paths });
      notify.success(paths.length === 1 ? "Houdini uninstalled" : `${paths.length} Houdini installations uninstalled`);
      setSelected(new Set());
    } catch (error) {
      for (const path of paths) failedAt(`installation:${path}`, "Uninstall failed", error);
    } finally {
      void useInstallations.getState().load();
    }
  };

  const clean = async (list: QuarnPackage[]) => {
    useOutcomes.getState().clear(CLEANUP_KEY);
    // Named in the summary as the question named them: what the last Clean up kept is not called unused.
    const again = new Set(list.filter(keptBefore).map(packageKey));
    const removed = { unused: 0, keptBefore: 0 };
    let held = 0;
    let failed = 0;
    for (const pkg of list) {
      useOutcomes.getState().clear(packageKey(pkg));
      try {
        await commands.quarnRemovePackage({ packageName: pkg.name, packageVersion: pkg.version });
        useKeptInUse.getState().answered(packageKey(pkg), false);
        if (again.has(packageKey(pkg))) removed.keptBefore += 1;
        else removed.unused += 1;
      } catch (error) {
        // A running Houdini still reads from it: the version stays, which is no failure of Clean up.
        const stays = refusedAsInUse(error);
        useKeptInUse.getState().answered(packageKey(pkg), stays);
        if (stays) {
          held += 1;
          resultAt(packageKey(pkg), "warning", KEPT_AT_LAST_CLEANUP.title, KEPT_AT_LAST_CLEANUP.sentence);
        } else {
          failed += 1;
          failedAt(packageKey(pkg), "Could not remove", error);
        }
      }
    }
    if (failed === 0) {
      const summary = cleanupSummary(removed, held);
      if (held === 0) notify.success(summary);
      else notify.warning(summary);
      resultAt(CLEANUP_KEY, held === 0 ? "success" : "warning", CLEANED_UP, `${summary}.`);
    }
    void useInstalledPackages.getState().load();
  };

  return (
    <div className="space-y-5" data-view="installed">
      <Section
        title="Houdini"
        actions={
          <span className="flex gap-1">
            {selected.size > 0 ? (
              <Button variant="danger" onClick={() => setUninstalling([...selected])}>
                Uninstall {selected.size}
              </Button>
            ) : null}
            <Button variant="ghost" onClick={() => setLocating(true)}>
              Locate…
            </Button>
            <Button onClick={() => setInstalling("")}>Install…</Button>
          </span>
        }
      >
        <MissingBuilds onInstall={setInstalling} />
        <ListStates
          status={listStatus(installations)}
          error={installations.error}
          onRetry={() => void useInstallations.getState().load()}
          label="Houdini installations"
          empty="No Houdini found. Add the folder it is installed in under Settings › Houdini, or prepare a project to install one."
        >
          <ul className="space-y-1" aria-label="Houdini installations">
            {(installations.data ?? []).map((inst) => (
              <OutcomeRow key={inst.path} outcomeKey={`installation:${inst.path}`}>
                <input
                  type="checkbox"
                  aria-label={`Select Houdini ${inst.version}`}
                  checked={selected.has(inst.path)}
                  onChange={() => {
                    const next = new Set(selected);
                    if (next.has(inst.path)) next.delete(inst.path);
                    else next.add(inst.path);
                    setSelected(next);
                  }}
                />
                <span className="min-w-0 flex-1">
                  <span className="flex items-center gap-1.5">
                    <span className="text-sm font-medium">Houdini {inst.version}</span>
                    <InstallationChips inst={inst} />
                    {inst.isValid ? null : <Chip tone="danger">incomplete</Chip>}
                  </span>
                  <span className="block truncate font-mono text-zinc-400" title={inst.path}>
                    {inst.path}
                  </span>
                  <InstallationProgress inst={inst} />
                </span>
                <InstallationMenu inst={inst} />
                <Button variant="ghost" className="text-rose-300" aria-label={`Uninstall Houdini ${inst.version}`} onClick={() => setUninstalling([inst.path])}>
                  Uninstall
                </Button>
              </OutcomeRow>
            ))}
          </ul>
        </ListStates>
      </Section>
      <Section
        title="Packages"
        actions={
          offered.length > 0 ? (
            <Button onClick={() => setCleaning(offered)}>Clean up {offered.length}</Button>
          ) : undefined
        }
      >
        {usageProblem && packages.data?.length ? (
          <p role="status" className="text-xs text-amber-200">
            Clean up is unavailable until every project is known: {usageProblem}
          </p>
        ) : null}
        {cleanupOutcome ? <OutcomeNote outcome={cleanupOutcome} onDismiss={() => useOutcomes.getState().clear(CLEANUP_KEY)} /> : null}
        <ListStates
          status={listStatus(packages)}
          error={packages.error}
          onRetry={() => void useInstalledPackages.getState().load()}
          label="installed packages"
          empty="Packages are installed here when a project that uses them is prepared."
        >
          <ul className="space-y-1" aria-label="Installed packages">
            {stored.map((pkg) => {
              const used = usageCount(pkg, uses, publishedOf);
              const hold = holdOf(pkg);
              // A project names it again: that is why it stays now, not what the last Clean up was told.
              const named = usageKnown && used > 0;
              return (
                <OutcomeRow key={`${pkg.name}@${pkg.version}`} outcomeKey={packageKey(pkg)} hides={(o) => named && o.title === KEPT_AT_LAST_CLEANUP.title}>
                  <span className="min-w-0 flex-1 truncate font-mono">{shownName(pkg)}</span>
                  <Chip>{pkg.version}</Chip>
                  {usageKnown ? <Chip tone={used || hold ? "neutral" : "warning"}>{usageText(used, hold)}</Chip> : null}
                  <InstalledPackageMenu pkg={pkg} />
                </OutcomeRow>
              );
            })}
          </ul>
        </ListStates>
      </Section>
      <InstallHoudiniDialog wanted={installing} onClose={() => setInstalling(null)} />
      <LocateInstallDialog open={locating} onClose={() => setLocating(false)} />
      <Confirm
        open={uninstalling !== null}
        title={uninstalling?.length === 1 ? `Uninstall Houdini at ${uninstalling[0]}?` : `Uninstall ${uninstalling?.length ?? 0} Houdini installations?`}
        body={
          inUse.length > 0 ? (
            <div className="space-y-2" data-testid="uninstall-in-use">
              <p className="text-amber-200">
                Houdini is running from {uninstalling?.length === 1 ? "this build" : "these builds"} in {inUse.length === 1 ? "this session" : `these ${inUse.length} sessions`}:
              </p>
              <ul className="list-disc pl-4">
                {inUse.map((s) => (
                  <li key={s.sessionId}>{sessionLabel(s)}</li>
                ))}
              </ul>
              <p>Save your work there first: its files are removed from under it. Projects that need it will offer to install it again.</p>
            </div>
          ) : (
            "Its files are removed from this computer. Projects that need it will offer to install it again."
          )
        }
        confirmLabel={inUse.length > 0 ? "Uninstall anyway" : "Uninstall"}
        onCancel={() => setUninstalling(null)}
        onConfirm={() => {
          const paths = uninstalling ?? [];
          setUninstalling(null);
          void uninstall(paths);
        }}
      />
      <Confirm
        open={cleaning !== null}
        title={cleanupQuestion(cleaningUnused.length, cleaningAgain.length)}
        body={
          <div className="max-h-40 space-y-2 overflow-auto">
            {cleaningUnused.length > 0 && cleaningAgain.length > 0 ? <p>Unused:</p> : null}
            {cleaningUnused.length > 0 ? <PackageList list={cleaningUnused} name={shownName} /> : null}
            {cleaningAgain.length > 0 ? (
              <>
                <p>
                  {cleaningAgain.length === 1
                    ? "Kept at the last Clean up: a running Houdini was using it. It stays if one still is."
                    : "Kept at the last Clean up: a running Houdini was using them. Any that one still uses stay."}
                </p>
                <PackageList list={cleaningAgain} name={shownName} />
              </>
            ) : null}
          </div>
        }
        confirmLabel="Remove"
        onCancel={() => setCleaning(null)}
        onConfirm={() => {
          const list = cleaning ?? [];
          setCleaning(null);
          void clean(list);
        }}
      />
    </div>
  );
}
