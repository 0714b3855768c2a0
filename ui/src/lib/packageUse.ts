// Which installed package versions a project uses, by what its package specs make the sync install.
//
// A spec is "creator/slug", optionally followed by "@" and an exact version or "latest", taken
// apart as `parsePackageSpec` does. An exact version installs exactly that version, so only that
// installed version counts as used. Without a version, or with "latest", the sync installs the
// newest version the registry offers, which the store then holds as its newest version of that
// package (in the package manager's order, `compareVersions`): that one counts, and older versions
// the project left behind do not. Any other text after the "@" (a range from an older window)
// names no version that can be installed and so uses nothing.

import { compareVersions, parsePackageSpec } from "./packageSpec";

export interface UseSpec {
  /** The creator of "creator/slug"; null when the spec names the slug alone. */
  creator: string | null;
  slug: string;
  /** The exact version asked for; null for the newest ("latest" or none). */
  version: string | null;
}

export function parseUseSpec(spec: string): UseSpec {
  const { creator, slug, range } = parsePackageSpec(spec);
  return { creator, slug, version: range === null || range === "" || range === "latest" ? null : range };
}

interface InstalledVersion {
  name: string;
  version: string;
}

function samePackage(spec: UseSpec, installed: InstalledVersion): boolean {
  const have = parseUseSpec(installed.name);
  if (have.slug !== spec.slug) return false;
  // The store lists packages by slug: creators are compared only where both sides name one.
  return spec.creator === null || have.creator === null || spec.creator === have.creator;
}

/** Whether one of a project's specs makes the sync install this version of the package. */
export function specUses(spec: string, pkg: InstalledVersion, installed: readonly InstalledVersion[]): boolean {
  const wanted = parseUseSpec(spec);
  if (!samePackage(wanted, pkg)) return false;
  if (wanted.version !== null) return pkg.version === wanted.version;
  const newest = installed.filter((other) => samePackage(wanted, other)).reduce<string | null>(
    (best, other) => (best === null || compareVersions(other.version, best) >= 0 ? other.version : best),
    null,
  );
  return newest === pkg.version;
}

/** How many projects (each given by its specs) use an installed version. */
export function usageCount(pkg: InstalledVersion, projects: readonly (readonly string[])[], installed: readonly InstalledVersion[]): number {
  return projects.filter((specs) => specs.some((spec) => specUses(spec, pkg, installed))).length;
}
