import { useEffect, useRef, useState } from "react";
import { useWatch, type Control } from "react-hook-form";
import { commands, type CompatibilityResult, type QuarnPackage } from "../../bindings";
import { errorMessage } from "../../lib/errors";
import { checkProjectSpec, compareVersions, formatProjectSpec, isVersionRange } from "../../lib/packageSpec";
import { INPUT, SELECT } from "../../components/forms";
import { Button, Chip, Confirm, Dialog, Spinner } from "../../components/ui";
import type { ProjectFormValues } from "../ProjectForm";

type Found = { state: "idle" } | { state: "loading" } | { state: "error"; message: string } | { state: "done"; packages: QuarnPackage[] };

/** Highest first in the package manager's order, so "2024.9" stands above "2024.10" as it compares them as text. */
export function newestFirst(versions: readonly string[]): string[] {
  return [...versions].sort((a, b) => compareVersions(b, a));
}

/** One entry per package, the one of its newest version, in the order the registry answered. */
export function newestPerPackage(found: readonly QuarnPackage[]): QuarnPackage[] {
  const byName = new Map<string, QuarnPackage>();
  for (const p of found) {
    const kept = byName.get(p.name);
    if (!kept || newestFirst([kept.version, p.version])[0] !== kept.version) byName.set(p.name, p);
  }
  return [...byName.values()];
}

type Verdict = CompatibilityResult | { failed: string };

const isIncompatible = (verdict: Verdict | undefined): verdict is CompatibilityResult =>
  verdict !== undefined && "compatible" in verdict && !verdict.compatible;

/** "needs Houdini >=21.0", or what a refusal says when it names no range. */
function needsText(verdict: CompatibilityResult): string {
  return verdict.requiredHoudiniVersion ? `needs Houdini ${verdict.requiredHoudiniVersion}` : "not for this Houdini";
}

/**
 * Asks about the versions, newest first, until one suits `houdiniVersion`; what each answer was.
 * A failed check ends the search: the rest would fail the same way.
 */
export async function findCompatible(
  versions: readonly string[],
  check: (version: string) => Promise<CompatibilityResult>,
  onVerdict: (version: string, verdict: Verdict) => boolean,
): Promise<string | null> {
  for (const version of versions) {
    let verdict: Verdict;
    try {
      verdict = await check(version);
    } catch (e) {
      verdict = { failed: errorMessage(e) };
    }
    if (!onVerdict(version, verdict)) return null;
    if ("failed" in verdict) return null;
    if (verdict.compatible) return version;
  }
  return null;
}

/** Finds a package in the registry, picks its version and shows whether it suits the project's Houdini. */
export function PackagePicker({ control, onPick }: { control: Control<ProjectFormValues>; onPick: (spec: string) => void }) {
  const houdiniVersion = useWatch({ control, name: "houdiniVersion" }).trim();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [found, setFound] = useState<Found>({ state: "idle" });
  const [chosen, setChosen] = useState<string | null>(null);
  const [versions, setVersions] = useState<string[] | null>(null);
  const [versionError, setVersionError] = useState<string | null>(null);
  const [version, setVersion] = useState("");
  // The user's own choice of version is never replaced by the search for a compatible one.
  const picked = useRef(false);
  const [verdicts, setVerdicts] = useState<Record<string, Verdict>>({});
  const [searching, setSearching] = useState(false);
  // Seen by the check of a single version in the same commit that starts a search.
  const searchRunning = useRef(false);
  const [confirming, setConfirming] = useState(false);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (!open) return;
    const q = query.trim();
    if (q === "") {
      setFound({ state: "idle" });
      return;
    }
    let live = true;
    setFound({ state: "loading" });
    const timer = setTimeout(() => {
      commands.quarnSearchPackages({ query: q }).then(
        (packages) => live && setFound({ state: "done", packages: newestPerPackage(packages) }),
        (e: unknown) => live && setFound({ state: "error", message: errorMessage(e) }),
      );
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [open, query, attempt]);

  useEffect(() => {
    if (!chosen) return;
    let live = true;
    setVersions(null);
    setVersionError(null);
    picked.current = false;
    commands.quarnGetPackageVersions({ packageName: chosen }).then(
      (list) => {
        if (!live) return;
        // Versions are offered as the registry writes them; a text that reads as a range could not be pinned.
        const ordered = newestFirst([...new Set(list.map((p) => p.version))]).filter((v) => !isVersionRange(v));
        setVersions(ordered);
        setVersion(ordered[0] ?? "");
      },
      (e: unknown) => live && setVersionError(errorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [chosen]);

  // The newest version that suits the project's Houdini is the one offered first.
  useEffect(() => {
    setVerdicts({});
    if (!chosen || !versions || versions.length === 0 || houdiniVersion === "") return;
    let live = true;
    searchRunning.current = true;
    setSearching(true);
    void findCompatible(
      versions,
      (v) => commands.quarnCheckCompatibility({ packageName: chosen, packageVersion: v, houdiniVersion }),
      (v, verdict) => {
        if (live) setVerdicts((all) => ({ ...all, [v]: verdict }));
        return live;
      },
    ).then((compatible) => {
      if (!live) return;
      searchRunning.current = false;
      setSearching(false);
      if (compatible && !picked.current) setVersion(compatible);
    });
    return () => {
      live = false;
      searchRunning.current = false;
      setSearching(false);
    };
  }, [chosen, versions, houdiniVersion]);

  // A version the search did not reach is asked about when the user picks it.
  const verdict = verdicts[version];
  useEffect(() => {
    if (!chosen || version === "" || houdiniVersion === "" || searching || searchRunning.current || verdict !== undefined) return;
    let live = true;
    const settle = (result: Verdict) => live && setVerdicts((all) => ({ ...all, [version]: result }));
    commands.quarnCheckCompatibility({ packageName: chosen, packageVersion: version, houdiniVersion }).then(settle, (e: unknown) => settle({ failed: errorMessage(e) }));
    return () => {
      live = false;
    };
  }, [chosen, version, houdiniVersion, searching, verdict]);

  const close = () => {
    setOpen(false);
    setQuery("");
    setChosen(null);
    setVersions(null);
    setVerdicts({});
    setConfirming(false);
  };
  const spec = chosen ? formatProjectSpec(chosen, version === "" ? null : version) : "";
  const specCheck = chosen ? checkProjectSpec(spec) : null;
  const checking = houdiniVersion !== "" && version !== "" && verdict === undefined;
  const add = () => {
    onPick(spec);
    close();
  };

  return (
    <>
      <Button variant="ghost" onClick={() => setOpen(true)}>
        + Search packages…
      </Button>
      <Dialog open={open} onOpenChange={(o) => (o ? setOpen(true) : close())} title="Add a package" description={houdiniVersion ? `Checked against Houdini ${houdiniVersion}` : "Set the project's Houdini version to check compatibility"}>
        <div className="space-y-3 p-4" data-testid="package-picker">
          <input type="search" aria-label="Search the registry" placeholder="Search the registry" autoFocus value={query} onChange={(e) => setQuery(e.target.value)} className={INPUT} />
          {found.state === "idle" ? <p className="text-xs text-zinc-400">Type a name or a word from a package's description.</p> : null}
          {found.state === "loading" ? (
            <div role="status" aria-busy="true" aria-label="Searching" data-state="loading" className="space-y-1">
              {[0, 1, 2].map((i) => (
                <div key={i} className="h-8 animate-pulse rounded bg-white/5" />
              ))}
            </div>
          ) : null}
          {found.state === "error" ? (
            <div role="alert" data-state="error" className="rounded border border-rose-500/30 bg-rose-500/10 p-2 text-xs">
              <p className="text-zinc-200">{found.message}</p>
              <Button className="mt-2" onClick={() => setAttempt(attempt + 1)}>
                Retry
              </Button>
            </div>
          ) : null}
          {found.state === "done" && found.packages.length === 0 ? <p data-state="empty" className="text-xs text-zinc-400">No package matches “{query.trim()}”.</p> : null}
          {found.state === "done" && found.packages.length > 0 ? (
            <ul aria-label="Packages found" data-state="content" className="max-h-44 space-y-1 overflow-auto">
              {found.packages.map((p) => (
                <li key={p.name}>
                  <button
                    type="button"
                    aria-pressed={chosen === p.name}
                    onClick={() => setChosen(p.name)}
                    className={`w-full rounded px-2 py-1.5 text-left text-xs focus-visible:outline-2 focus-visible:outline-indigo-400 ${chosen === p.name ? "bg-indigo-500/20" : "hover:bg-white/5"}`}
                  >
                    <span className="flex items-baseline justify-between gap-2">
                      <span className="font-mono">{p.name}</span>
                      <span className="shrink-0 font-mono text-zinc-400" data-testid="newest-version">
                        {p.version}
                      </span>
                    </span>
                    {p.description ? <span className="block truncate text-zinc-400">{p.description}</span> : null}
                  </button>
                </li>
              ))}
            </ul>
          ) : null}
          {chosen ? (
            <div className="space-y-2 border-t border-white/10 pt-3">
              {versionError ? <p className="text-xs text-rose-300">{versionError}</p> : null}
              {!versions && !versionError ? <Spinner label="Loading versions…" /> : null}
              {versions && versions.length === 0 ? <p className="text-xs text-zinc-400">{chosen} has no published release to pin.</p> : null}
              {versions && versions.length > 0 ? (
                <div className="flex items-center gap-2">
                  <label htmlFor="picker-version" className="text-xs text-zinc-300">
                    Version
                  </label>
                  <select
                    id="picker-version"
                    value={version}
                    onChange={(e) => {
                      picked.current = true;
                      setVersion(e.target.value);
                    }}
                    className={SELECT}
                  >
                    {versions.map((v) => {
                      const known = verdicts[v];
                      return (
                        <option key={v} value={v}>
                          {isIncompatible(known) ? `${v} (${needsText(known)})` : v}
                        </option>
                      );
                    })}
                  </select>
                  <span data-testid="compatibility">
                    {searching && !picked.current ? <Spinner label={`Finding the newest for Houdini ${houdiniVersion}…`} /> : checking ? <Spinner label="Checking…" /> : null}
                    {!checking && verdict && "failed" in verdict ? <Chip tone="warning" title={verdict.failed}>Not checked</Chip> : null}
                    {!checking && verdict && "compatible" in verdict ? (
                      verdict.compatible ? (
                        <Chip tone="accent">✓ Houdini {houdiniVersion}</Chip>
                      ) : (
                        <Chip tone="danger" title={verdict.reason ?? undefined}>
                          ✗ {needsText(verdict)}
                        </Chip>
                      )
                    ) : null}
                  </span>
                </div>
              ) : null}
              {isIncompatible(verdict) && verdict.reason ? <p className="text-xs text-rose-300">{verdict.reason}</p> : null}
              {specCheck && !specCheck.ok && versions && versions.length > 0 ? <p className="text-xs text-rose-300">{specCheck.message}</p> : null}
              <div className="flex justify-end">
                <Button
                  variant="primary"
                  disabled={!versions || version === "" || checking || !specCheck?.ok}
                  onClick={() => (isIncompatible(verdict) ? setConfirming(true) : add())}
                >
                  Add {spec}
                </Button>
              </div>
            </div>
          ) : null}
        </div>
      </Dialog>
      <Confirm
        open={confirming}
        title={`Add ${spec} for another Houdini?`}
        body={`${version} ${isIncompatible(verdict) ? needsText(verdict) : "is not for this Houdini"}; this project uses Houdini ${houdiniVersion}. Houdini may refuse to load it.`}
        confirmLabel="Add anyway"
        onCancel={() => setConfirming(false)}
        onConfirm={() => {
          setConfirming(false);
          add();
        }}
      />
    </>
  );
}
