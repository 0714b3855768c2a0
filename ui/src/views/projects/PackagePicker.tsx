import { useEffect, useState } from "react";
import { useWatch, type Control } from "react-hook-form";
import { commands, type CompatibilityResult, type QuarnPackage } from "../../bindings";
import { errorMessage } from "../../lib/errors";
import { INPUT, SELECT } from "../../components/forms";
import { Button, Chip, Dialog, Spinner } from "../../components/ui";
import type { ProjectFormValues } from "../ProjectForm";

type Found = { state: "idle" } | { state: "loading" } | { state: "error"; message: string } | { state: "done"; packages: QuarnPackage[] };

/** Newest first by the numbers in the version ("1.10.0" after "1.9.2"); text order breaks ties. */
export function newestFirst(versions: readonly string[]): string[] {
  const parts = (v: string) => v.split(/[.+-]/).map((p) => (/^\d+$/.test(p) ? Number(p) : p));
  return [...versions].sort((a, b) => {
    const pa = parts(a);
    const pb = parts(b);
    for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
      const x = pa[i];
      const y = pb[i];
      if (x === y) continue;
      // A release is newer than its pre-releases ("2.0.0" before "2.0.0-beta"), older than a longer number.
      if (x === undefined) return typeof y === "number" ? 1 : -1;
      if (y === undefined) return typeof x === "number" ? -1 : 1;
      if (typeof x === "number" && typeof y === "number") return y - x;
      return String(y).localeCompare(String(x));
    }
    return 0;
  });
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
  const [compat, setCompat] = useState<CompatibilityResult | "checking" | { failed: string } | null>(null);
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
    commands.quarnGetPackageVersions({ packageName: chosen }).then(
      (list) => {
        if (!live) return;
        const ordered = newestFirst([...new Set(list.map((p) => p.version))]);
        setVersions(ordered);
        setVersion(ordered[0] ?? "");
      },
      (e: unknown) => live && setVersionError(errorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [chosen]);

  useEffect(() => {
    if (!chosen || version === "" || houdiniVersion === "") {
      setCompat(null);
      return;
    }
    let live = true;
    setCompat("checking");
    commands.quarnCheckCompatibility({ packageName: chosen, packageVersion: version, houdiniVersion }).then(
      (result) => live && setCompat(result),
      (e: unknown) => live && setCompat({ failed: errorMessage(e) }),
    );
    return () => {
      live = false;
    };
  }, [chosen, version, houdiniVersion]);

  const close = () => {
    setOpen(false);
    setQuery("");
    setChosen(null);
    setVersions(null);
    setCompat(null);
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
              {versions ? (
                <div className="flex items-center gap-2">
                  <label htmlFor="picker-version" className="text-xs text-zinc-300">
                    Version
                  </label>
                  <select id="picker-version" value={version} onChange={(e) => setVersion(e.target.value)} className={SELECT}>
                    {versions.map((v) => (
                      <option key={v} value={v}>
                        {v}
                      </option>
                    ))}
                  </select>
                  <span data-testid="compatibility">
                    {compat === "checking" ? <Spinner label="Checking…" /> : null}
                    {compat && compat !== "checking" && "failed" in compat ? <Chip tone="warning" title={compat.failed}>Not checked</Chip> : null}
                    {compat && compat !== "checking" && "compatible" in compat ? (
                      compat.compatible ? (
                        <Chip tone="accent">✓ Houdini {houdiniVersion}</Chip>
                      ) : (
                        <Chip tone="danger" title={compat.reason ?? undefined}>
                          ✗ {compat.requiredHoudiniVersion ? `needs Houdini ${compat.requiredHoudiniVersion}` : "not for this Houdini"}
                        </Chip>
                      )
                    ) : null}
                  </span>
                </div>
              ) : null}
              {compat && compat !== "checking" && "compatible" in compat && !compat.compatible && compat.reason ? <p className="text-xs text-rose-300">{compat.reason}</p> : null}
              <div className="flex justify-end">
                <Button
                  variant="primary"
                  disabled={!versions || version === ""}
                  onClick={() => {
                    onPick(`${chosen}@${version}`);
                    close();
                  }}
                >
                  Add {chosen}@{version}
                </Button>
              </div>
            </div>
          ) : null}
        </div>
      </Dialog>
    </>
  );
}
