import { commands, type CreateProjectRequest, type TeamProject, type TeamProjectDraft, type UpdateTeamProjectRequest } from "../../bindings";
import { notify } from "../../lib/notifications";
import { useDrafts, useTeamProjects } from "../../stores/data";
import { useScope } from "../../stores/shell";
import type { ProjectFormValues } from "../ProjectForm";

// Team projects as the Projects view edits them: an edit is kept as a local draft (which the
// project's launches already use) until it is published to the team, or discarded.

/** The fields of a saved form that a draft holds and a publish sends: those a launch reads from a draft. */
export function draftDataOf(request: CreateProjectRequest): UpdateTeamProjectRequest {
  const data: UpdateTeamProjectRequest = {
    name: request.name,
    houdiniVersion: request.houdiniVersion,
    packageIds: request.packageIds ?? [],
    envVars: request.envVars ?? {},
    envVarMethods: request.envVarMethods ?? {},
    includeDefaultPackage: request.includeDefaultPackage ?? true,
  };
  // Sent when the form switched a variable on: a draft's list stands for the team's.
  if (request.disabledEnvVars) data.disabledEnvVars = request.disabledEnvVars;
  // A draft can set these but never clear them: an emptied one is left out.
  if (request.description) data.description = request.description;
  if (request.bannerUrl) data.bannerUrl = request.bannerUrl;
  if (request.splashUrl) data.splashUrl = request.splashUrl;
  return data;
}

function record(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

const TEXT_KEYS = ["name", "description", "houdiniVersion", "bannerUrl", "splashUrl"];
const LIST_KEYS = ["packageIds", "disabledPackageIds", "disabledEnvVars"];
const METHODS = new Set(["set", "prepend", "append"]);

/** Whether a launch can read the draft: every key it knows is absent, null or of its type; otherwise none of it counts. */
export function readableDraft(data: unknown): boolean {
  if (data === null || typeof data !== "object" || Array.isArray(data)) return false;
  const d = data as Record<string, unknown>;
  const given = (k: string) => d[k] !== undefined && d[k] !== null;
  const isMap = (v: unknown, ok: (x: unknown) => boolean) => v !== null && typeof v === "object" && !Array.isArray(v) && Object.values(v as object).every(ok);
  return (
    TEXT_KEYS.every((k) => !given(k) || typeof d[k] === "string") &&
    LIST_KEYS.every((k) => !given(k) || (Array.isArray(d[k]) && (d[k] as unknown[]).every((x) => typeof x === "string"))) &&
    (!given("envVars") || isMap(d.envVars, (x) => typeof x === "string")) &&
    (!given("envVarMethods") || isMap(d.envVarMethods, (x) => typeof x === "string" && METHODS.has(x))) &&
    (!given("includeDefaultPackage") || typeof d.includeDefaultPackage === "boolean")
  );
}

/** The team project as its launches see it: the draft's fields over the published copy, when the draft is readable. */
export function withDraft(project: TeamProject, draft: TeamProjectDraft | undefined): TeamProject {
  if (!draft || !readableDraft(draft.data)) return project;
  const d = record(draft.data);
  const text = (k: string) => (typeof d[k] === "string" ? (d[k] as string) : undefined);
  const list = (k: string) => (Array.isArray(d[k]) ? (d[k] as string[]) : undefined);
  const map = (k: string) => (d[k] !== null && typeof d[k] === "object" ? (d[k] as Record<string, never>) : undefined);
  return {
    ...project,
    name: text("name") ?? project.name,
    description: text("description") ?? project.description,
    houdiniVersion: text("houdiniVersion") ?? project.houdiniVersion,
    packageIds: list("packageIds") ?? project.packageIds,
    disabledPackageIds: list("disabledPackageIds") ?? project.disabledPackageIds,
    disabledEnvVars: list("disabledEnvVars") ?? project.disabledEnvVars,
    envVars: map("envVars") ?? project.envVars,
    envVarMethods: map("envVarMethods") ?? project.envVarMethods,
    bannerUrl: text("bannerUrl") ?? project.bannerUrl,
    splashUrl: text("splashUrl") ?? project.splashUrl,
    includeDefaultPackage: typeof d.includeDefaultPackage === "boolean" ? d.includeDefaultPackage : project.includeDefaultPackage,
  };
}

/** The form's values for a team project (with its draft, when there is one). */
export function teamFormValues(project: TeamProject, draft: TeamProjectDraft | undefined): ProjectFormValues {
  const p = withDraft(project, draft);
  return {
    name: p.name,
    description: p.description ?? "",
    houdiniVersion: p.houdiniVersion ?? "",
    packages: (p.packageIds ?? []).map((spec) => ({ spec, committed: spec })),
    envVars: Object.entries(p.envVars ?? {}).map(([name, value]) => ({ name, value, method: p.envVarMethods?.[name] ?? "set" })),
    disabledPackageIds: p.disabledPackageIds ?? [],
    disabledEnvVars: p.disabledEnvVars ?? [],
    includeDefaultPackage: p.includeDefaultPackage ?? true,
    banner: { url: p.bannerUrl, crop: null },
    splash: { url: p.splashUrl, crop: null },
    edition: "auto",
  };
}

/** Where a team project lives on the service. An organization's own listing leaves the organization out: it is the scope's. */
export function teamOf(project: TeamProject): { orgSlug: string; teamSlug: string; teamName: string } | null {
  const scope = useScope.getState().scope;
  const orgSlug = project.organizationSlug ?? (scope.kind === "organization" ? scope.slug : null);
  if (!orgSlug || !project.teamSlug) return null;
  return { orgSlug, teamSlug: project.teamSlug, teamName: project.teamName ?? project.teamSlug };
}

function reload(): Promise<void> {
  return Promise.all([useTeamProjects.getState().load(), useDrafts.getState().load()]).then(() => undefined);
}

export async function saveDraft(project: TeamProject, request: CreateProjectRequest): Promise<void> {
  const team = teamOf(project);
  if (!team) throw new Error("This team project has no team to save a draft for");
  await commands.teamProjectDraftSave({ projectId: project.id, orgSlug: team.orgSlug, teamSlug: team.teamSlug, data: draftDataOf(request) });
  void useDrafts.getState().load();
  notify.success(`Draft of ${request.name} saved`, { description: "Your launches use it now. Publish it to share it with the team." });
}

/** Sends the draft to the team's copy, then drops the draft. */
export async function publishDraft(project: TeamProject, draft: TeamProjectDraft): Promise<void> {
  const team = teamOf(project);
  if (!team) throw new Error("This team project has no team to publish to");
  await commands.teamUpdateProject({ ...team, projectId: project.id, request: record(draft.data) as UpdateTeamProjectRequest });
  await commands.teamProjectDraftDelete({ projectId: project.id });
  // The card's note then speaks of the version it published, not of the draft it was.
  await reload();
  notify.success(`Published ${withDraft(project, draft).name} to ${team.teamName}`);
}

export async function createTeamProject(orgSlug: string, teamSlug: string, teamName: string, request: CreateProjectRequest): Promise<string> {
  const created = await commands.teamCreateProject({
    orgSlug,
    teamSlug,
    teamName,
    request: { ...draftDataOf(request), name: request.name, description: request.description, bannerUrl: request.bannerUrl, splashUrl: request.splashUrl },
  });
  void reload();
  notify.success(`Created ${created.name} for ${teamName}`);
  return created.id;
}

export async function deleteTeamProject(project: TeamProject): Promise<void> {
  const team = teamOf(project);
  if (!team) throw new Error("This team project has no team");
  const before = useTeamProjects.getState().data ?? [];
  useTeamProjects.getState().set(before.filter((p) => p.id !== project.id));
  try {
    await commands.teamDeleteProject({ orgSlug: team.orgSlug, teamSlug: team.teamSlug, projectId: project.id });
    await commands.teamProjectDraftDelete({ projectId: project.id }).catch(() => undefined);
    void reload();
    notify.success(`Deleted ${project.name}`);
  } catch (error) {
    useTeamProjects.getState().set(before);
    throw error;
  }
}

function sameTeam(a: TeamProject, b: TeamProject): boolean {
  return a.teamSlug === b.teamSlug && a.organizationSlug === b.organizationSlug;
}

/** Puts a team's projects in the given order; shown at once, rolled back when refused. */
async function applyTeamOrder(project: TeamProject, orderedIds: string[]): Promise<void> {
  const team = teamOf(project);
  if (!team) return;
  const all = useTeamProjects.getState().data ?? [];
  const byId = new Map(all.map((p) => [p.id, p]));
  const queue = orderedIds.map((id) => byId.get(id)).filter((p): p is TeamProject => p !== undefined);
  useTeamProjects.getState().set(all.map((p) => (sameTeam(p, project) ? (queue.shift() ?? p) : p)));
  try {
    await commands.teamReorderProjects({ orgSlug: team.orgSlug, teamSlug: team.teamSlug, orderedIds });
  } catch (error) {
    useTeamProjects.getState().set(all);
    throw error;
  }
}

function teamOrder(project: TeamProject): string[] {
  return (useTeamProjects.getState().data ?? []).filter((p) => sameTeam(p, project)).map((p) => p.id);
}

/** Moves a team project a place up or down within its team (Alt+Up/Down). */
export async function reorderTeamProject(project: TeamProject, delta: -1 | 1): Promise<void> {
  const ids = teamOrder(project);
  const index = ids.indexOf(project.id);
  const target = index + delta;
  if (index < 0 || target < 0 || target >= ids.length) return;
  ids.splice(index, 1);
  ids.splice(target, 0, project.id);
  await applyTeamOrder(project, ids);
}

/** Drops a dragged team project before another of the same team; other teams' cards take no drop. */
export async function dropTeamProject(dragged: TeamProject, before: TeamProject): Promise<void> {
  if (dragged.id === before.id || !sameTeam(dragged, before)) return;
  const ids = teamOrder(dragged).filter((id) => id !== dragged.id);
  ids.splice(ids.indexOf(before.id), 0, dragged.id);
  await applyTeamOrder(dragged, ids);
}
