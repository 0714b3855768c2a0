import { invoke } from "../lib/bridge";

// Commands the views need whose typed wrappers are not yet in the generated bindings. The names
// and shapes are the backend catalogue's; each wrapper moves to `commands.*` of ../bindings as
// soon as the catalogue carries the command.

export const pending = {
  prepareProject: (projectId: string) => invoke<null>("prepare_project", { projectId }),
};
