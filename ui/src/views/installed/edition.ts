import type { HoudiniInstallation } from "../../bindings";

// Which Houdini edition an installation starts. On macOS every edition is its own application
// bundle, named for it ("Houdini FX 21.0.440.app"); a Linux install folder carries the programs of
// every edition side by side, and the licence (or the project's chosen edition) picks one.

const BUNDLE_EDITIONS: readonly [string, string][] = [
  ["Houdini FX", "FX"],
  ["Houdini Core", "Core"],
  ["Houdini Indie", "Indie"],
  ["Houdini Apprentice", "Apprentice"],
];

/** The edition for an installation's row: "FX", "Core", "Indie", "Apprentice", "All editions", or null when its path does not say. */
export function installationEdition(inst: Pick<HoudiniInstallation, "path" | "platform">): string | null {
  const bundle = inst.path.split("/").findLast((part) => part.endsWith(".app"));
  if (bundle !== undefined) return BUNDLE_EDITIONS.find(([prefix]) => bundle.startsWith(`${prefix} `))?.[1] ?? null;
  return inst.platform === "linux" ? "All editions" : null;
}
