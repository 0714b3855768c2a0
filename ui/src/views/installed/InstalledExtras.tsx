import { useState } from "react";
import { commands, type HoudiniInstallation, type QuarnPackage } from "../../bindings";
import { failedAt, resultAt, useOutcomes } from "../../stores/outcomes";
import { isHoudiniInstalled, useInstallations, useProjects, useTeamProjects } from "../../stores/data";
import { TransferLine } from "../../components/forms";
import { Button, Chip, Menu } from "../../components/ui";
import { PackageScriptsDialog } from "../packages/PackageScriptsDialog";
import { useTransfers } from "../../stores/transfers";
import { installationEdition } from "./edition";
import { splitVersion, trackSidefxJob } from "./sidefxJobs";

function symbolsId(inst: HoudiniInstallation): string {
  return `symbols-${splitVersion(inst.version).majorMinor}-${inst.buildNumber}`;
}

async function installSymbols(inst: HoudiniInstallation): Promise<void> {
  const { majorMinor } = splitVersion(inst.version);
  const key = `installation:${inst.path}`;
  useOutcomes.getState().clear(key);
  try {
    await trackSidefxJob(symbolsId(inst), `Debug symbols of Houdini ${inst.version}`, "Downloading debug symbols", () => commands.sidefxInstallSymbols({ version: majorMinor, buildNumber: inst.buildNumber }));
    resultAt(key, "success", "Debug symbols installed", `Houdini ${inst.version} can now be debugged with its symbols.`);
    void useInstallations.getState().load();
  } catch (error) {
    failedAt(key, "Debug symbols failed", error);
  }
}

/**
 * A Houdini row's chips: the edition it starts and whether Vostrelle recorded installing this exact
 * build. A build a preparation installed is recorded by its series only, so it reads "found" too.
 */
export function InstallationChips({ inst }: { inst: HoudiniInstallation }) {
  const edition = installationEdition(inst);
  return (
    <>
      {edition ? (
        <Chip tone="neutral" title={edition === "All editions" ? "Every edition's program is installed; the licence or the project's edition picks one" : `Houdini ${edition}`}>
          {edition}
        </Chip>
      ) : null}
      {inst.managed ? (
        <Chip tone="accent" title="Vostrelle recorded installing this exact build">
          managed
        </Chip>
      ) : (
        <Chip tone="neutral" title="Found on this computer">
          found
        </Chip>
      )}
    </>
  );
}

/** A Houdini row's secondary actions: debug symbols. */
export function InstallationMenu({ inst }: { inst: HoudiniInstallation }) {
  const busy = useTransfers((s) => symbolsId(inst) in s.jobs);
  return (
    <Menu
      label={`More actions for Houdini ${inst.version}`}
      items={[{ label: inst.symbolsPresent ? "Reinstall debug symbols" : "Install debug symbols", disabled: busy || !inst.buildNumber, onSelect: () => void installSymbols(inst) }]}
    />
  );
}

/** The debug symbols' download on the row that started it. */
export function InstallationProgress({ inst }: { inst: HoudiniInstallation }) {
  const id = symbolsId(inst);
  const job = useTransfers((s) => s.jobs[id]?.transfer);
  if (!job) return null;
  return (
    <div className="mt-1">
      <TransferLine label="Debug symbols" transfer={job} onCancel={() => void commands.sidefxCancelDownload({ downloadId: id }).catch((e: unknown) => failedAt(`installation:${inst.path}`, "Could not cancel the download", e))} />
    </div>
  );
}

/** The Houdini versions the projects ask for that no installation satisfies, each with Install…. */
export function MissingBuilds({ onInstall }: { onInstall: (version: string) => void }) {
  const installations = useInstallations((s) => s.data);
  const projects = useProjects((s) => s.data) ?? [];
  const teamProjects = useTeamProjects((s) => s.data) ?? [];
  if (!installations) return null;
  const wanted = new Map<string, string[]>();
  for (const p of [...projects, ...teamProjects]) {
    const v = p.houdiniVersion?.trim() ?? "";
    if (v === "" || isHoudiniInstalled(v, installations)) continue;
    wanted.set(v, [...(wanted.get(v) ?? []), p.name]);
  }
  if (wanted.size === 0) return null;
  return (
    <ul className="space-y-1" aria-label="Missing Houdini builds">
      {[...wanted.entries()].map(([version, names]) => (
        <li key={version} className="flex items-center gap-2 rounded-lg border border-dashed border-rose-500/40 bg-rose-500/5 p-2 text-xs">
          <span className="min-w-0 flex-1">
            <span className="flex items-center gap-1.5">
              <span className="text-sm font-medium">Houdini {version}</span>
              <Chip tone="danger">missing</Chip>
            </span>
            <span className="block truncate text-zinc-400">Needed by {names.join(", ")}</span>
          </span>
          <Button onClick={() => onInstall(version)} aria-label={`Install Houdini ${version}`}>
            Install…
          </Button>
        </li>
      ))}
    </ul>
  );
}

/** An installed package's actions: its scripts and its folder. */
export function InstalledPackageMenu({ pkg }: { pkg: QuarnPackage }) {
  const [scripts, setScripts] = useState(false);
  return (
    <>
      <Menu
        label={`Actions for ${pkg.name}@${pkg.version}`}
        items={[
          { label: "Scripts…", onSelect: () => setScripts(true) },
          {
            label: "Open folder",
            onSelect: () => void commands.quarnOpenPackageInstallDir({ packageName: pkg.name, packageVersion: pkg.version }).catch((e: unknown) => failedAt(`installed-package:${pkg.name}@${pkg.version}`, "Could not open the folder", e)),
          },
        ]}
      />
      <PackageScriptsDialog source={scripts ? { type: "installed", name: pkg.name, version: pkg.version } : null} title={`Scripts of ${pkg.name}@${pkg.version}`} onClose={() => setScripts(false)} />
    </>
  );
}
