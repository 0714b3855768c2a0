// Which installed package versions a project uses, by what its package specs make the sync install.
//
// A spec is "creator/slug", optionally followed by "@" and an exact version or "latest"; it is
// split at its last "@" unless that is its first character, and an empty text after the "@" is no
// version. An exact version installs exactly that version, so only that installed version counts
// as used. Without a version, or with "latest", the sync installs the newest version the registry
// offers, which the store then holds as its newest version of that package: that one counts, and
// older versions the project left behind do not. Any other text after the "@" (a range from an
// older window) names no version that can be installed and so uses nothing.

export interface UseSpec {
  /** The creator of "creator/slug"; null when the spec names the slug alone. */
  creator: string | null;
  slug: string;
  /** The exact version asked for; null for the newest ("latest" or none). */
  version: string | null;
}

export function parseUseSpec(spec: string): UseSpec {
  const text = spec.trim();
  const at = text.lastIndexOf("@");
  const name = at > 0 ? text.slice(0, at) : text;
  const after = at > 0 ? text.slice(at + 1).trim() : "";
  const slash = name.lastIndexOf("/");
  return {
    creator: slash >= 0 ? name.slice(0, slash) : null,
    slug: slash >= 0 ? name.slice(slash + 1) : name,
    version: after === "" || after === "latest" ? null : after,
  };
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

const SEMVER = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?$/;

function compareIdentifiers(a: string, b: string): number {
  const an = /^\d+$/.test(a);
  const bn = /^\d+$/.test(b);
  if (an && bn) return Number(a) - Number(b);
  if (an !== bn) return an ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function compareDotted(a: string, b: string): number {
  const x = a.split(".");
  const y = b.split(".");
  for (let i = 0; i < x.length && i < y.length; i++) {
    const c = compareIdentifiers(x[i] ?? "", y[i] ?? "");
    if (c !== 0) return c;
  }
  return x.length - y.length;
}

/**
 * The package manager's order of versions: semantic-version precedence (build metadata breaking
 * the remaining ties) when both read as one, otherwise the plain texts byte by byte.
 */
export function compareVersions(a: string, b: string): number {
  const x = SEMVER.exec(a);
  const y = SEMVER.exec(b);
  if (!x || !y) return a < b ? -1 : a > b ? 1 : 0;
  for (let i = 1; i <= 3; i++) {
    const c = Number(x[i]) - Number(y[i]);
    if (c !== 0) return c;
  }
  const [preA, preB] = [x[4], y[4]];
  if (preA !== preB) {
    if (preA === undefined) return 1;
    if (preB === undefined) return -1;
    const c = compareDotted(preA, preB);
    if (c !== 0) return c;
  }
  return compareDotted(x[5] ?? "", y[5] ?? "");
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
