// Which installed version of a package a project's spec uses: the version the sync installs for it,
// and nothing else. Every view that judges a version's use (a card's missing packages, Installed's
// "used by", Clean up, the package set-up) asks here, so they all agree with the sync.
//
// A spec is "creator/slug", optionally "@" and a version, split at its last "@" (`parsePackageSpec`):
// - an exact version text uses exactly that text, compared as written ("2024.1" is not "2024.10");
// - no version uses the first build the registries list, in their order, whose Houdini range admits
//   the project's Houdini version (a build without a range admits any);
// - "latest" uses the highest such build, in the package manager's order (`compareVersions`; of
//   equal versions the last listed);
// - when no build admits the project's Houdini, both use the first build listed, and the package
//   does not suit the project (Houdini turns it off);
// - a range ("^1.0", from an older record or another program) names no version the sync can install,
//   so it uses none.
// The registries' list is `quarn_get_package_versions` (yanked builds already left out). When it
// cannot be had, every installed version of the package counts as used: nothing is called unused,
// or missing, on a guess. A command that needs one version then takes the one the sync takes
// (`outagePick`): the version the project's manifest pinned last, while installed; else the highest
// installed whose Houdini range admits the project's Houdini; else the highest installed, which
// does not suit.

import { useEffect, useMemo, useRef, useState } from "react";
import { create } from "zustand";
import { commands } from "../bindings";
import { errorMessage } from "./errors";
import { checkVersionInRange } from "./houdiniRange";
import { highestVersion, isVersionRange, parsePackageSpec } from "./packageSpec";
import { useNavigation } from "../stores/shell";

/** One build the registries list: its version and the Houdini range it publishes (null: any). */
export interface PublishedBuild {
  version: string;
  houdiniCompat: string | null;
}

/** The builds the registries list for one package, in their order; null when they could not be asked. */
export type Published = readonly PublishedBuild[] | null;

/** What a spec asks the sync for. */
export type Wanted =
  | { kind: "exact"; version: string }
  | { kind: "first" }
  | { kind: "highest" }
  | { kind: "range"; range: string };

export interface UseSpec {
  /** The creator of "creator/slug"; null when the spec names the slug alone. */
  creator: string | null;
  slug: string;
  /** The name the registries know the package by. */
  path: string;
  wanted: Wanted;
}

export function parseUseSpec(spec: string): UseSpec {
  const { creator, slug, range } = parsePackageSpec(spec);
  const path = creator === null ? slug : `${creator}/${slug}`;
  const wanted: Wanted =
    range === null || range === ""
      ? { kind: "first" }
      : range === "latest"
        ? { kind: "highest" }
        : isVersionRange(range)
          ? { kind: "range", range }
          : { kind: "exact", version: range };
  return { creator, slug, path, wanted };
}

/** Whether the spec's answer depends on the registries' list. */
export function needsPublished(spec: string): boolean {
  const { kind } = parseUseSpec(spec).wanted;
  return kind === "first" || kind === "highest";
}

/**
 * Whether a build's published range admits a Houdini version; a build without one admits any, and a
 * project that names no Houdini version is admitted by every build, as the package manager takes it.
 */
export function admits(build: PublishedBuild, houdiniVersion: string): boolean {
  return build.houdiniCompat === null || houdiniVersion === "" || checkVersionInRange(houdiniVersion, build.houdiniCompat);
}

/**
 * The build a spec without a version ("first") or with "latest" ("highest") pins for a Houdini
 * version, and whether it suits that Houdini; null when the registries list no build.
 */
export function pinnedBuild(kind: "first" | "highest", published: readonly PublishedBuild[], houdiniVersion: string): { version: string; suits: boolean } | null {
  const suiting = published.filter((build) => admits(build, houdiniVersion));
  const chosen = kind === "first" ? suiting[0] : highestVersion(suiting, (build) => build.version);
  if (chosen) return { version: chosen.version, suits: true };
  const first = published[0];
  return first ? { version: first.version, suits: false } : null;
}

/**
 * The version text a spec uses in a project of that Houdini version: a text; "any" when every
 * installed version counts (the registries' list is not known); null when it uses none (a range,
 * or a package the registries list no version of).
 */
export function versionUsed(spec: string, published: Published | undefined, houdiniVersion: string): string | "any" | null {
  const { wanted } = parseUseSpec(spec);
  switch (wanted.kind) {
    case "exact":
      return wanted.version;
    case "range":
      return null;
    case "first":
    case "highest":
      if (published === null || published === undefined) return "any";
      return pinnedBuild(wanted.kind, published, houdiniVersion)?.version ?? null;
  }
}

/**
 * Whether the build a spec uses is known not to suit the project's Houdini (its range excludes
 * that version, so Houdini turns the package off). While the registries cannot be asked, a spec
 * without a version (or "latest") is judged by the installed version the sync takes then, when
 * `installed` is given; otherwise false while the registries' list is not known.
 */
export function specUnsuited(
  spec: string,
  published: Published | undefined,
  houdiniVersion: string,
  installed?: readonly InstalledVersion[],
): boolean {
  if (published === null && installed && needsPublished(spec)) return outagePick(spec, installed, houdiniVersion)?.suits === false;
  if (!published) return false;
  const { wanted } = parseUseSpec(spec);
  if (wanted.kind === "first" || wanted.kind === "highest") return pinnedBuild(wanted.kind, published, houdiniVersion)?.suits === false;
  if (wanted.kind !== "exact") return false;
  const build = published.find((b) => b.version === wanted.version);
  return build !== undefined && !admits(build, houdiniVersion);
}

interface InstalledVersion {
  name: string;
  version: string;
  /** The lowest Houdini version the installed manifest admits (null: any), as the store lists it. */
  houdiniCompat?: string | null;
}

/** Whether an installed version admits a Houdini version, by the floor the store lists for it. */
function installedAdmits(pkg: InstalledVersion, houdiniVersion: string): boolean {
  const floor = pkg.houdiniCompat ?? null;
  return floor === null || houdiniVersion === "" || checkVersionInRange(houdiniVersion, `>=${floor}`);
}

/**
 * The installed version a versionless or "latest" spec uses while the registries cannot be asked,
 * as the sync picks it: `previous` (the version the project's manifest pinned last) while it is
 * installed; else the highest installed whose Houdini range admits the project's Houdini; else the
 * highest installed, which does not suit. Null when none is installed.
 */
export function outagePick(
  spec: string,
  installed: readonly InstalledVersion[],
  houdiniVersion: string,
  previous: string | null = null,
): { version: string; suits: boolean } | null {
  const named = installed.filter((pkg) => specNames(spec, pkg));
  const pick = (pkg: InstalledVersion) => ({ version: pkg.version, suits: installedAdmits(pkg, houdiniVersion) });
  const kept = previous === null ? undefined : highestVersion(named.filter((pkg) => pkg.version === previous), (pkg) => pkg.version);
  if (kept) return pick(kept);
  const best =
    highestVersion(named.filter((pkg) => installedAdmits(pkg, houdiniVersion)), (pkg) => pkg.version) ??
    highestVersion(named, (pkg) => pkg.version);
  return best ? pick(best) : null;
}

/** Whether the spec names this installed package, at any version. The store lists packages by slug: creators count only where both sides name one. */
export function specNames(spec: string, installed: InstalledVersion): boolean {
  const wanted = parseUseSpec(spec);
  const have = parsePackageSpec(installed.name);
  if (have.slug !== wanted.slug) return false;
  return wanted.creator === null || have.creator === null || wanted.creator === have.creator;
}

/** Where a spec's list of published builds is found: the name the registries are asked with. */
export type PublishedOf = (spec: string) => Published | undefined;

/** Whether the spec, in a project of that Houdini version, makes the sync use this installed version. */
export function specUses(spec: string, installed: InstalledVersion, publishedOf: PublishedOf, houdiniVersion: string): boolean {
  if (!specNames(spec, installed)) return false;
  const used = versionUsed(spec, publishedOf(spec), houdiniVersion);
  return used === "any" || used === installed.version;
}

/** A project as the rule reads it: its specs and its Houdini version ("" when it names none). */
export interface ProjectUse {
  specs: readonly string[];
  houdiniVersion: string;
}

/** How many projects use an installed version. */
export function usageCount(installed: InstalledVersion, projects: readonly ProjectUse[], publishedOf: PublishedOf): number {
  return projects.filter((p) => p.specs.some((spec) => specUses(spec, installed, publishedOf, p.houdiniVersion))).length;
}

/** How a card sees one of its specs against the store. */
export type SpecState = "ready" | "missing" | "notInstallable";

export function specState(spec: string, installed: readonly InstalledVersion[], publishedOf: PublishedOf, houdiniVersion: string): SpecState {
  if (parseUseSpec(spec).wanted.kind === "range") return "notInstallable";
  return installed.some((pkg) => specUses(spec, pkg, publishedOf, houdiniVersion)) ? "ready" : "missing";
}

/** The installed version a spec uses, for a command that needs one; null when that version is not installed. */
export function installedVersionFor(spec: string, installed: readonly InstalledVersion[], published: Published | undefined, houdiniVersion: string): string | null {
  const used = versionUsed(spec, published, houdiniVersion);
  const named = installed.filter((pkg) => specNames(spec, pkg));
  if (used === "any") {
    // Without the registries the sync takes an installed version by the outage rule.
    return outagePick(spec, named, houdiniVersion)?.version ?? null;
  }
  return used !== null && named.some((pkg) => pkg.version === used) ? used : null;
}

/**
 * What the registries answered about one package: its builds (yanked ones left out), that none of
 * them has it (`message`, the backend's own text), or nothing the window can go by.
 */
export type RegistryAnswer =
  | { kind: "listed"; builds: readonly PublishedBuild[] }
  | { kind: "not found"; message: string }
  | { kind: "no answer" };

/**
 * How the backend refuses `quarn_get_package_versions` when every registry answered that it has no
 * such package: the package manager's "not found", which is an answer, unlike a registry that could
 * not be asked, answered with an error status or with what could not be read.
 */
function notFoundMessage(path: string): string {
  return `Failed to query registry: Package '${path}' not found in registry`;
}

/** Asks the registries about one package; see `RegistryAnswer`. */
export async function askPublished(path: string): Promise<RegistryAnswer> {
  try {
    const builds = await commands.quarnGetPackageVersions({ packageName: path });
    return { kind: "listed", builds: builds.map((p) => ({ version: p.version, houdiniCompat: p.houdiniCompat })) };
  } catch (error) {
    const code = error !== null && typeof error === "object" && "code" in error ? (error as { code: unknown }).code : null;
    const message = errorMessage(error);
    return code === "package_error" && message === notFoundMessage(path) ? { kind: "not found", message } : { kind: "no answer" };
  }
}

/** The registries' list for one package, as the rule takes it: null for any answer but a list. */
export async function fetchPublished(path: string): Promise<Published> {
  const answer = await askPublished(path);
  return answer.kind === "listed" ? answer.builds : null;
}

/**
 * How often each package's list has gone stale, by the name the registries are asked with: a
 * preparation or a launch of a project that names it has ended (it may have pinned and installed
 * another version, or met a registry that has since come back). Only that project's packages go
 * stale, and each once per end.
 */
export const usePublishedAge = create<{ ages: Readonly<Record<string, number>>; renew: (specs: readonly string[]) => void }>()((set) => ({
  ages: {},
  renew: (specs) =>
    set((s) => {
      const ages = { ...s.ages };
      for (const path of new Set(specs.map((spec) => parseUseSpec(spec).path))) ages[path] = (ages[path] ?? 0) + 1;
      return { ages };
    }),
}));

/**
 * The registries' lists for the packages of `specs` that need one, asked once per package, again for
 * every package after the view's refresh (↻), and again for a package that went stale (see
 * `usePublishedAge`). Until a new answer comes the last one stands. `settled` is true once every list
 * asked for has come back (or failed).
 */
export function usePublished(specs: readonly string[]): { publishedOf: PublishedOf; settled: boolean } {
  const [lists, setLists] = useState<Record<string, Published>>({});
  const asked = useRef(new Map<string, string>());
  const live = useRef(true);
  const refresh = useNavigation((s) => s.refreshCounter);
  const ages = usePublishedAge((s) => s.ages);
  const paths = [...new Set(specs.filter(needsPublished).map((s) => parseUseSpec(s).path))].sort();
  const key = paths.join("\n");
  const roundOf = (path: string) => `${refresh}:${ages[path] ?? 0}`;
  const rounds = paths.map(roundOf).join("\n");
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  useEffect(() => {
    for (const path of key === "" ? [] : key.split("\n")) {
      const round = roundOf(path);
      if (asked.current.get(path) === round) continue;
      asked.current.set(path, round);
      void fetchPublished(path).then((list) => {
        // An answer to an older round does not replace a newer one.
        if (live.current && asked.current.get(path) === round) setLists((all) => ({ ...all, [path]: list }));
      });
    }
    // `rounds` stands for `roundOf` of every path of `key`.
  }, [key, rounds]);
  const settled = paths.every((path) => path in lists);
  const publishedOf = useMemo<PublishedOf>(() => (spec) => lists[parseUseSpec(spec).path], [lists]);
  return { publishedOf, settled };
}
