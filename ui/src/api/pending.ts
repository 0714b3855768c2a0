import { invoke } from "../lib/bridge";
import type { HoudiniEdition } from "../bindings";

// Commands the views need whose typed wrappers are not yet in the generated bindings. The names
// and shapes are the backend catalogue's; each wrapper moves to `commands.*` of ../bindings as
// soon as the catalogue carries the command, and these hand-written types go with it.

export interface LaunchResult {
  success: boolean;
  pid: number | null;
  error: string | null;
  logPath: string | null;
  reportPath: string | null;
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

export const pending = {
  launchProject: (projectId: string, useDevOverrides = false) =>
    invoke<LaunchResult>("launch_project", { projectId, useDevOverrides, profiler: null }),
  prepareProject: (projectId: string) => invoke<null>("prepare_project", { projectId }),
  orgGetLibrary: (slug: string) => invoke<unknown[]>("org_get_library", { slug }),
  creatorListPackages: () => invoke<CreatorPackage[]>("creator_list_packages"),
  creatorListOrgPackages: (organization: string) => invoke<CreatorPackage[]>("creator_list_org_packages", { organization }),
  creatorListPackageVersions: (packagePath: string) =>
    invoke<CreatorVersion[]>("creator_list_package_versions", { packagePath }),
  creatorYankVersion: (packagePath: string, versionId: string, yank: boolean) =>
    invoke<null>("creator_yank_version", { packagePath, versionId, yank }),
  creatorDeleteVersion: (packagePath: string, versionId: string) =>
    invoke<null>("creator_delete_version", { packagePath, versionId }),
  getClaudeMcpPlugin: () => invoke<boolean>("get_claude_mcp_plugin"),
  setClaudeMcpPlugin: (enabled: boolean) => invoke<null>("set_claude_mcp_plugin", { enabled }),
  getClaudeCodeDetected: () => invoke<boolean>("get_claude_code_detected"),
  logsOpen: () => invoke<null>("logs_open"),
};

export type { HoudiniEdition };
