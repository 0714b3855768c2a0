import { invoke } from "../lib/bridge";
import type { HoudiniEdition } from "../bindings";

// Commands the views need whose typed wrappers are not yet in the generated bindings. The names
// and shapes are the backend catalogue's; each wrapper moves to `commands.*` of ../bindings as
// soon as the catalogue carries the command, and these hand-written types go with it.

export type EnvVarMethod = "set" | "prepend" | "append";
export type SyncStatus = "synced" | "local" | "modified";

export interface Project {
  id: string;
  remoteId: string | null;
  name: string;
  description: string | null;
  houdiniVersion: string;
  platform: string | null;
  houdiniPath: string | null;
  scenePath: string | null;
  hipPath: string | null;
  envVars: Record<string, string>;
  envVarMethods?: Record<string, EnvVarMethod>;
  packageIds: string[];
  disabledPackageIds?: string[];
  disabledEnvVars?: string[];
  bannerUrl: string | null;
  splashUrl: string | null;
  organizationSlug: string | null;
  includeDefaultPackage?: boolean;
  syncStatus: SyncStatus;
  sortOrder?: number | null;
  lastUsed: string;
  createdAt: string;
  updatedAt: string;
}

export interface CreateProjectRequest {
  name: string;
  description: string | null;
  houdiniVersion: string;
  platform: string | null;
  houdiniPath: string | null;
  scenePath: string | null;
  hipPath: string | null;
  envVars: Record<string, string> | null;
  envVarMethods: Record<string, EnvVarMethod> | null;
  packageIds: string[] | null;
  disabledPackageIds: string[] | null;
  disabledEnvVars: string[] | null;
  bannerUrl: string | null;
  splashUrl: string | null;
  organizationSlug: string | null;
  includeDefaultPackage: boolean | null;
}

export type UpdateProjectRequest = { id: string } & Partial<Omit<CreateProjectRequest, "organizationSlug">>;

export interface TeamProject {
  id: string;
  name: string;
  description: string | null;
  teamName: string | null;
  teamSlug: string | null;
  houdiniVersion: string | null;
  bannerUrl: string | null;
  packageIds: string[] | null;
  organizationSlug: string | null;
  organizationName: string | null;
  version: number;
  sortOrder: number | null;
  updatedAt: string | null;
}

export interface TeamProjectDraft {
  projectId: string;
  orgSlug: string;
  teamSlug: string;
  data: unknown;
  updatedAt: string;
}

export interface LaunchResult {
  success: boolean;
  pid: number | null;
  error: string | null;
  logPath: string | null;
  reportPath: string | null;
}

export interface Team {
  id: string;
  name: string;
  slug: string;
  description: string | null;
  isPrivate: boolean | null;
  memberCount: number | null;
  role: string | null;
  projectCount?: number | null;
  createdAt: string | null;
  updatedAt: string | null;
}

export interface TeamMember {
  userId: string;
  email: string;
  name: string | null;
  avatarUrl: string | null;
  role: string;
  joinedAt: string | null;
}

export interface TeamMembersWithAvailable {
  members: TeamMember[];
  available: { userId: string; email: string; name: string | null; avatarUrl: string | null; role: string | null }[];
}

export interface CreatorPackage {
  path: string;
  title: string;
  status: string;
  description?: string | null;
  latestVersion?: string | null;
  isYanked?: boolean | null;
  updatedAt?: string | null;
}

export interface CreatorVersion {
  id: string;
  versionNumber: string;
  isActive: boolean;
  createdAt: string;
  sizeBytes?: string | null;
  yankedAt?: string | null;
  changelog?: string | null;
}

export interface DevPackage {
  name: string;
  targetId: string;
  path: string;
  createdAt: string;
}

export interface QuarnPackage {
  name: string;
  version: string;
  description: string | null;
  author: string | null;
  source: string;
  compatible: boolean;
  houdiniCompat: string | null;
  platform: string | null;
  createdAt: string | null;
}

export type SessionState = "starting" | "running" | "unresponsive" | "bridge_unavailable" | "exited" | "crashed";

export interface SessionView {
  sessionId: string;
  pid: number | null;
  state: SessionState;
  projectId: string | null;
  hipFile: string | null;
  customName?: string;
  activity: string | null;
  lastHeartbeat: string | null;
  source: string;
  startedAt: string;
  useDevOverrides: boolean;
  projectName: string | null;
}

export interface RecoveryCandidate {
  path: string;
  modified: string;
  sizeBytes: number;
  kind: "autosave" | "backup" | "crash";
}

export const pending = {
  getProjects: () => invoke<Project[]>("get_projects"),
  syncPullProjects: () => invoke<Project[]>("sync_pull_projects"),
  createProject: (request: CreateProjectRequest) => invoke<Project>("create_project", { request }),
  updateProject: (request: UpdateProjectRequest) => invoke<Project>("update_project", { request }),
  deleteProject: (id: string) => invoke<null>("delete_project", { id }),
  reorderProjects: (orderedIds: string[]) => invoke<null>("reorder_projects", { orderedIds }),
  launchProject: (projectId: string, useDevOverrides = false) =>
    invoke<LaunchResult>("launch_project", { projectId, useDevOverrides, profiler: null }),
  prepareProject: (projectId: string) => invoke<null>("prepare_project", { projectId }),
  userListTeamProjects: () => invoke<TeamProject[]>("user_list_team_projects"),
  teamProjectDraftList: () => invoke<TeamProjectDraft[]>("team_project_draft_list"),
  teamProjectDraftDelete: (projectId: string) => invoke<null>("team_project_draft_delete", { projectId }),
  teamList: (orgSlug: string) => invoke<Team[]>("team_list", { orgSlug }),
  teamListMembers: (orgSlug: string, teamSlug: string) =>
    invoke<TeamMembersWithAvailable>("team_list_members", { orgSlug, teamSlug }),
  teamRemoveMember: (orgSlug: string, teamSlug: string, userId: string) =>
    invoke<null>("team_remove_member", { orgSlug, teamSlug, userId }),
  teamUpdateMember: (orgSlug: string, teamSlug: string, userId: string, role: string) =>
    invoke<null>("team_update_member", { orgSlug, teamSlug, userId, request: { role } }),
  teamAddMember: (orgSlug: string, teamSlug: string, userId: string, role: string) =>
    invoke<TeamMember>("team_add_member", { orgSlug, teamSlug, request: { userId, role } }),
  teamCreate: (orgSlug: string, name: string) => invoke<Team>("team_create", { orgSlug, request: { name } }),
  teamListMyProjects: (orgSlug: string) => invoke<TeamProject[]>("team_list_my_projects", { orgSlug }),
  syncSharedProjects: (orgSlug: string) => invoke<unknown>("sync_shared_projects", { orgSlug }),
  startBackgroundSync: (orgSlug: string, intervalSeconds: number) =>
    invoke<null>("start_background_sync", { orgSlug, intervalSeconds }),
  stopBackgroundSync: () => invoke<null>("stop_background_sync"),
  orgGetLibrary: (slug: string) => invoke<unknown[]>("org_get_library", { slug }),
  creatorListPackages: () => invoke<CreatorPackage[]>("creator_list_packages"),
  creatorListOrgPackages: (organization: string) => invoke<CreatorPackage[]>("creator_list_org_packages", { organization }),
  creatorListPackageVersions: (packagePath: string) =>
    invoke<CreatorVersion[]>("creator_list_package_versions", { packagePath }),
  creatorYankVersion: (packagePath: string, versionId: string, yank: boolean) =>
    invoke<null>("creator_yank_version", { packagePath, versionId, yank }),
  creatorDeleteVersion: (packagePath: string, versionId: string) =>
    invoke<null>("creator_delete_version", { packagePath, versionId }),
  listAllDevPackages: () => invoke<DevPackage[]>("list_all_dev_packages"),
  quarnListPackages: () => invoke<QuarnPackage[]>("quarn_list_packages"),
  quarnRemovePackage: (packageName: string, packageVersion: string) =>
    invoke<null>("quarn_remove_package", { packageName, packageVersion }),
  sessionsList: () => invoke<SessionView[]>("sessions_list"),
  sessionsKill: (sessionId: string) => invoke<null>("sessions_kill", { sessionId }),
  sessionsFocus: (sessionId: string) => invoke<null>("sessions_focus", { sessionId }),
  sessionsSetName: (sessionId: string, name: string | null) => invoke<null>("sessions_set_name", { sessionId, name }),
  sessionsListAutosaves: () => invoke<RecoveryCandidate[]>("sessions_list_autosaves"),
  sessionsRecover: (path: string) => invoke<string>("sessions_recover", { path }),
  getClaudeMcpPlugin: () => invoke<boolean>("get_claude_mcp_plugin"),
  setClaudeMcpPlugin: (enabled: boolean) => invoke<null>("set_claude_mcp_plugin", { enabled }),
  getClaudeCodeDetected: () => invoke<boolean>("get_claude_code_detected"),
  saveWindowPlacement: () => invoke<null>("save_window_placement"),
  openPath: (path: string) => invoke<null>("open_path", { path }),
  logsOpen: () => invoke<null>("logs_open"),
};

export type { HoudiniEdition };
