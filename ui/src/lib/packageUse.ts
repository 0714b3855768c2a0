// Which installed version of a package a project's spec uses: the version the sync installs for it,
// and nothing else. Every view that judges a version's use (a card's missing packages, Installed's
// "used by", Clean up, the package set-up) asks here, so they all agree with the sync.
//
// A spec is "creator/slug", optionally "@" and a version, split at its last "@" (`parsePackageSpec`):
// - an exact version text uses exactly that text, compared as written ("2024.1" is not "2024.10");
// - no version uses what the sync pins: the first version the registries list, in their order;
// - "latest" uses the highest version they list, in the package manager's order (`compareVersions`);
// - a range ("^1.0", from an older record or another program) names no version the sync can install,
//   so it uses none.
// The registries' list is `quarn_get_package_versions` (yanked builds already left out). When it
// cannot be had, every installed version of the package counts as used: nothing is called unused,
// or missing, on a guess.

import { useEffect, useMemo, useRef, useState } from "react";
import { commands } from "../bindings";
import { compareVersions, isVersionRange, parsePackageSpec } from "./packageSpec";

/** The versions the registries list for one package, in their order; null when they could not be asked. */
export type Published = readonly string[] | null;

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
 * The version text a spec uses: a text; "any" when every installed version counts (the registries'
 * list is not known); null when it uses none (a range, or a package the registries list no version of).
 */
export function versionUsed(spec: string, published: Published | undefined): string | "any" | null {
  const { wanted } = parseUseSpec(spec);
  switch (wanted.kind) {
    case "exact":
      return wanted.version;
    case "range":
      return null;
    case "first":
    case "highest":
      if (published === null || published === undefined) return "any";
      if (wanted.kind === "first") return published[0] ?? null;
      // Of equal versions the last listed wins, as the package manager walks the list.
      return published.reduce<string | null>((best, v) => (best === null || compareVersions(v, best) >= 0 ? v : best), null);
  }
}

interface InstalledVersion {
  name: string;
  version: string;
}

/** Whether the spec names this installed package, at any version. The store lists packages by slug: creators count only where both sides name one. */
export function specNames(spec: string, installed: InstalledVersion): boolean {
  const wanted = parseUseSpec(spec);
  const have = parsePackageSpec(installed.name);
  if (have.slug !== wanted.slug) return false;
  return wanted.creator === null || have.creator === null || wanted.creator === have.creator;
}

/** Where a spec's list of published versions is found: the name the registries are asked with. */
export type PublishedOf = (spec: string) => Published | undefined;

/** Whether the spec makes the sync use this installed version. */
export function specUses(spec: string, installed: InstalledVersion, publishedOf: PublishedOf): boolean {
  if (!specNames(spec, installed)) return false;
  const used = versionUsed(spec, publishedOf(spec));
  return used === "any" || used === installed.version;
}

/** How many projects (each given by its specs) use an installed version. */
export function usageCount(installed: InstalledVersion, projects: readonly (readonly string[])[], publishedOf: PublishedOf): number {
  return projects.filter((specs) => specs.some((spec) => specUses(spec, installed, publishedOf))).length;
}

/** How a card sees one of its specs against the store. */
export type SpecState = "ready" | "missing" | "notInstallable";

export function specState(spec: string, installed: readonly InstalledVersion[], publishedOf: PublishedOf): SpecState {
  if (parseUseSpec(spec).wanted.kind === "range") return "notInstallable";
  return installed.some((pkg) => specUses(spec, pkg, publishedOf)) ? "ready" : "missing";
}

/** The installed version a spec uses, for a command that needs one; null when that version is not installed. */
export function installedVersionFor(spec: string, installed: readonly InstalledVersion[], published: Published | undefined): string | null {
  const used = versionUsed(spec, published);
  const named = installed.filter((pkg) => specNames(spec, pkg));
  if (used === "any") {
    // Without the registries every installed version counts: the highest stands for them.
    return named.reduce<string | null>((best, pkg) => (best === null || compareVersions(pkg.version, best) > 0 ? pkg.version : best), null);
  }
  return used !== null && named.some((pkg) => pkg.version === used) ? used : null;
}

/** The registries' list for one package, as the rule takes it. */
export async function fetchPublished(path: string): Promise<Published> {
  try {
    return (await commands.quarnGetPackageVersions({ packageName: path })).map((p) => p.version);
  } catch {
    return null;
  }
}

/**
 * The registries' lists for the packages of `specs` that need one, asked once per package for the
 * life of the calling view. `settled` is true once every list asked for has come back (or failed).
 */
export function usePublished(specs: readonly string[]): { publishedOf: PublishedOf; settled: boolean } {
  const [lists, setLists] = useState<Record<string, Published>>({});
  const asked = useRef(new Set<string>());
  const live = useRef(true);
  const paths = [...new Set(specs.filter(needsPublished).map((s) => parseUseSpec(s).path))].sort();
  const key = paths.join("\n");
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  useEffect(() => {
    for (const path of key === "" ? [] : key.split("\n")) {
      if (asked.current.has(path)) continue;
      asked.current.add(path);
      void fetchPublished(path).then((list) => {
        if (live.current) setLists((all) => ({ ...all, [path]: list }));
      });
    }
  }, [key]);
  const settled = paths.every((path) => path in lists);
  const publishedOf = useMemo<PublishedOf>(() => (spec) => lists[parseUseSpec(spec).path], [lists]);
  return { publishedOf, settled };
}
