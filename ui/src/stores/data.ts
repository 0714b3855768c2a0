import { commands, events, type HoudiniInstallation, type ProfilerSpec, type Project, type TeamProject } from "../bindings";
import { errorMessage, reportError } from "../lib/errors";
import { notify } from "../lib/notifications";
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

// Lists kept per scope hold only the current scope's entries: a scope change drops them.
onScopeChange(() => {
  for (const store of [useTeamProjects, useTeams, useCreatorPackages]) store.getState().reset();
});

/** Pulls the personal projects from the account and shows them. */
export async function pullProjects(): Promise<void> {
  try {
    const projects = await commands.syncPullProjects();
    useProjects.getState().set(projects);
    void useProjects.getState().load();
  } catch (error) {
    reportError("Failed to pull projects from your account", error);
  }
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

/** Runs a launch with its progress shown while it lasts. */
export async function launchProject(projectId: string, useDevOverrides = false, profiler: ProfilerSpec | null = null): Promise<void> {
  const progress = useProgress.getState();
  progress.setProgress({ kind: "launch", projectId, phase: "syncing", message: "Starting" });
  const stop = events.listen("launch-progress-event", (e) => {
    if (e.payload.projectId !== projectId) return;
    useProgress.getState().setProgress({ kind: "launch", projectId, phase: e.payload.phase, message: e.payload.message });
  });
  try {
    const result = await commands.launchProject({ projectId, useDevOverrides, ...(profiler ? { profiler } : {}) });
    if (result && result.success === false) throw new Error(result.error ?? "Launch failed");
    notify.success(`${projectName(projectId)} launched`, result?.reportPath ? { description: `The profiler writes its report to ${result.reportPath}` } : undefined);
    void useSessions.getState().load();
  } catch (error) {
    reportError("Failed to launch project", error, { description: errorMessage(error) });
  } finally {
    stop();
    useProgress.getState().clear("launch");
  }
}

/** Prepares a project (Houdini build and packages), then launches it. */
export async function prepareProject(projectId: string, thenLaunch = true): Promise<void> {
  const progress = useProgress.getState();
  progress.setProgress({ kind: "preparation", projectId, phase: "checking", message: "Checking" });
  // The Houdini download inside a preparation runs under "project-" and the project's id; the
  // button that cancels it shows while the installer is being fetched or checked.
  const stop = events.listen("preparation-progress-event", (e) => {
    const p = e.payload;
    if (p.projectId !== projectId) return;
    const transferring = (p.phase === "downloading" || p.phase === "verifying") && p.progress !== 100;
    useProgress.getState().setProgress({
      downloadId: transferring ? `project-${projectId}` : null,
      kind: "preparation",
      projectId,
      phase: p.phase,
      message: p.message,
      percent: p.progress ?? null,
      bytesDownloaded: p.bytesDownloaded ?? null,
      totalBytes: p.totalBytes ?? null,
    });
  });
  let prepared = false;
  try {
    await commands.prepareProject({ projectId });
    prepared = true;
  } catch (error) {
    reportError("Failed to prepare project", error);
  } finally {
    stop();
    useProgress.getState().clear("preparation");
  }
  if (prepared) {
    void useInstallations.getState().load();
    if (thenLaunch) await launchProject(projectId);
  }
}

export function resetDataStores(): void {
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
