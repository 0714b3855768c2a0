import type { CommandName } from "./bindings";

// The commands the window itself never calls. They exist for the assistant, which reaches them
// through the remote control API: running code in a session or headless, the platform id the
// SideFX listing already carries, and the path uploads of project images that the window sends
// as bytes instead (the cropper's result).
export const ASSISTANT_ONLY_COMMANDS: readonly CommandName[] = [
  "run_hython",
  "sidefx_get_platform_id",
  "sessions_bridge_call",
  "sessions_exec_python",
  "project_upload_banner",
  "project_upload_splash",
];
