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

export const pending = {
  launchProject: (projectId: string, useDevOverrides = false) =>
    invoke<LaunchResult>("launch_project", { projectId, useDevOverrides, profiler: null }),
  prepareProject: (projectId: string) => invoke<null>("prepare_project", { projectId }),
  getClaudeMcpPlugin: () => invoke<boolean>("get_claude_mcp_plugin"),
  setClaudeMcpPlugin: (enabled: boolean) => invoke<null>("set_claude_mcp_plugin", { enabled }),
  getClaudeCodeDetected: () => invoke<boolean>("get_claude_code_detected"),
  logsOpen: () => invoke<null>("logs_open"),
};

export type { HoudiniEdition };
