import { invoke } from "../lib/bridge";
import type { DevBuildSnapshot } from "../lib/buildConsole";

// The dev-build console's snapshot command, not yet in the generated bindings (the backend's
// build buffer lands with the dev-build work). Move it to `commands.devBuildSnapshot` once the
// catalogue carries it.
export const pendingDevBuild = {
  snapshot: () => invoke<DevBuildSnapshot>("dev_build_snapshot"),
};
