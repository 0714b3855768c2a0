import { create } from "zustand";
import { commands, type HoudiniEdition } from "../../bindings";
import { reportError } from "../../lib/errors";

// The Houdini edition each project launches with, for the form and for the card's chip. A
// project without an entry launches whichever edition is installed ("auto").

export const EDITIONS: readonly HoudiniEdition[] = ["auto", "fx", "core", "indie", "apprentice"];
export const EDITION_LABELS: Readonly<Record<HoudiniEdition, string>> = {
  auto: "Installed edition",
  fx: "FX",
  core: "Core",
  indie: "Indie",
  apprentice: "Apprentice",
};

interface EditionsState {
  editions: Record<string, HoudiniEdition>;
  loaded: boolean;
  load: () => Promise<void>;
  /** Stores a project's edition; the change shows at once and rolls back when refused. */
  setEdition: (projectId: string, edition: HoudiniEdition) => Promise<void>;
}

export const useEditions = create<EditionsState>()((set, get) => ({
  editions: {},
  loaded: false,
  load: async () => {
    try {
      set({ editions: (await commands.listProjectHoudiniEditions()) ?? {}, loaded: true });
    } catch (error) {
      reportError("Failed to load the projects' Houdini editions", error, { toast: false });
    }
  },
  setEdition: async (projectId, edition) => {
    const before = get().editions;
    const next = { ...before };
    if (edition === "auto") delete next[projectId];
    else next[projectId] = edition;
    set({ editions: next });
    try {
      await commands.setProjectHoudiniEdition({ projectId, edition });
    } catch (error) {
      set({ editions: before });
      throw error;
    }
  },
}));

/** The card's Houdini chip: "20.5.410 · FX", the version alone for "auto". */
export function houdiniChipText(version: string, edition: HoudiniEdition | undefined): string {
  const shown = version || "—";
  return edition && edition !== "auto" ? `${shown} · ${EDITION_LABELS[edition]}` : shown;
}
