import { useState } from "react";
import { commands, type PackageDiscovery, type PackageIssue, type PackageVerifyReport } from "../../bindings";
import { useAction, FormError } from "../../components/forms";
import { Button, Chip, Spinner } from "../../components/ui";
import { fetchPublished, pinnedBuild } from "../../lib/packageUse";
import { renewingInstalled } from "../../stores/data";

/**
 * What is wrong with one package spec, in words. `versionless` is the version a spec of the same
 * package without a version would get (by default the first build the registries list); it is
 * named as such, never as the latest, which it need not be.
 */
export function issueText(issue: PackageIssue, versionless: string | null = issue.latestVersion): string {
  const instead = versionless ? ` Without a version it gets ${versionless}.` : "";
  switch (issue.kind) {
    case "packageUnavailable":
      return "Not found in any registry.";
    case "versionUnavailable":
      return `Version ${issue.pinnedVersion ?? ""} is not published.${instead}`;
    case "versionYanked":
      return `Version ${issue.pinnedVersion ?? ""} is yanked: its author withdrew it.${instead}`;
    case "noUsableVersion":
      return `No published version satisfies ${issue.spec}.${instead}`;
  }
}

/**
 * The version a spec of the issue's package without a version gets in a project of that Houdini
 * version, by the window's rule over the registries' list; the first listed build when the list
 * cannot be had.
 */
export async function versionlessFor(issue: PackageIssue, houdiniVersion: string): Promise<string | null> {
  if (issue.latestVersion === null) return null;
  const published = await fetchPublished(issue.slug);
  return (published && pinnedBuild("first", published, houdiniVersion)?.version) || issue.latestVersion;
}

/** The issue's text with what a spec without a version gets in a project of that Houdini version. */
export async function issueTextFor(issue: PackageIssue, houdiniVersion: string): Promise<string> {
  return issueText(issue, await versionlessFor(issue, houdiniVersion));
}

/** The issues of a verification, one group per package. */
export function issuesByPackage(issues: readonly PackageIssue[]): [string, PackageIssue[]][] {
  const groups = new Map<string, PackageIssue[]>();
  for (const issue of issues) groups.set(issue.slug, [...(groups.get(issue.slug) ?? []), issue]);
  return [...groups.entries()];
}

/** Checks that the project's package specs can still be installed, and lists the variables its packages declare. */
export function PackageCheck({ projectId, packageSpecs, houdiniVersion = "" }: { projectId: string; packageSpecs: string[]; houdiniVersion?: string }) {
  const [report, setReport] = useState<(PackageVerifyReport & { texts: string[] }) | null>(null);
  const [discovery, setDiscovery] = useState<PackageDiscovery | null>(null);
  const verify = useAction();
  const discover = useAction();
  if (packageSpecs.length === 0) return <p className="text-xs text-zinc-400">This project uses no packages. Add some in Edit.</p>;
  return (
    <div className="space-y-3" data-testid="package-check">
      <div className="flex flex-wrap gap-2">
        <Button disabled={verify.busy} onClick={() => void verify.run(async () => {
              const found = await commands.verifyProjectPackages({ packageSpecs, targetId: projectId });
              setReport({ ...found, texts: await Promise.all(found.issues.map((issue) => issueTextFor(issue, houdiniVersion))) });
            })}>
          {verify.busy ? "Checking…" : "Check packages"}
        </Button>
        <Button variant="ghost" disabled={discover.busy} onClick={() => void discover.run(async () => setDiscovery(await renewingInstalled(null, () => commands.quarnDiscoverPackages({ packageSpecs, targetId: projectId }))))}>
          {discover.busy ? "Reading…" : "Show declared variables"}
        </Button>
      </div>
      {verify.busy ? <Spinner label="Asking the registries…" /> : null}
      <FormError error={verify.error ?? discover.error} />
      {report ? (
        report.issues.length === 0 ? (
          <p className="text-xs text-emerald-300" role="status">
            ✓ {packageSpecs.length - report.unchecked.length} of {packageSpecs.length} {packageSpecs.length === 1 ? "package" : "packages"} can be installed.
          </p>
        ) : (
          <ul className="space-y-1" aria-label="Package issues">
            {issuesByPackage(report.issues).map(([slug, issues]) => (
              <li key={slug} className="rounded border border-rose-500/30 bg-rose-500/10 p-2 text-xs">
                <p className="font-mono text-rose-200">{slug}</p>
                {issues.map((issue) => (
                  <p key={issue.spec} className="text-zinc-300">
                    <span className="font-mono">{issue.spec}</span>: {report.texts[report.issues.indexOf(issue)] ?? issueText(issue)}
                  </p>
                ))}
              </li>
            ))}
          </ul>
        )
      ) : null}
      {report && report.unchecked.length > 0 ? <p className="text-xs text-amber-200">Not checked (local or dev links): {report.unchecked.join(", ")}</p> : null}
      {discovery ? (
        discovery.envVars.length === 0 && Object.keys(discovery.hooks).length === 0 ? (
          <p className="text-xs text-zinc-400">The packages declare no variables and no hooks.</p>
        ) : (
          <ul className="space-y-1" aria-label="Declared variables">
            {discovery.envVars.map((v) => (
              <li key={`${v.packageName}:${v.key}`} className="flex flex-wrap items-center gap-1 text-xs">
                <span className="font-mono text-zinc-100">{v.key}</span>
                <Chip>{v.method}</Chip>
                {v.required ? <Chip tone="warning">required</Chip> : null}
                <span className="min-w-0 truncate font-mono text-zinc-400" title={v.value}>
                  {v.value}
                </span>
                <span className="ml-auto text-zinc-400">{v.packageName}</span>
              </li>
            ))}
            {Object.entries(discovery.hooks).map(([pkg, hooks]) => (
              <li key={`hooks:${pkg}`} className="text-xs text-zinc-400">
                <span className="font-mono">{pkg}</span> hooks: {hooks.join(", ")}
              </li>
            ))}
          </ul>
        )
      ) : null}
    </div>
  );
}
