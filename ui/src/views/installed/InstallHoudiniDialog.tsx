import { useEffect, useState } from "react";
import { commands, type SideFxBuildsResponse } from "../../bindings";
import { errorMessage } from "../../lib/errors";
import { notify } from "../../lib/notifications";
import { useInstallations } from "../../stores/data";
import { FormError, INPUT, TransferLine } from "../../components/forms";
import { Button, Chip, Dialog, ListStates } from "../../components/ui";
import type { ListStatus } from "../../stores/resource";
import { useTransfers } from "../../stores/transfers";
import { splitVersion, trackSidefxJob } from "./sidefxJobs";

export interface BuildRow {
  version: string;
  build: string;
  date: string;
  release: string;
  status: string;
}

export function isProduction(row: Pick<BuildRow, "status" | "release">): boolean {
  return /prod|gold/i.test(row.status) || /prod|gold/i.test(row.release);
}

/** The listed builds, production builds first, newest first within each kind. */
export function buildRows(response: SideFxBuildsResponse): BuildRow[] {
  const rows = Object.entries(response.versions).flatMap(([version, group]) => group.builds.map((b) => ({ version, ...b })));
  return rows.sort((a, b) => Number(isProduction(b)) - Number(isProduction(a)) || b.version.localeCompare(a.version, undefined, { numeric: true }) || Number(b.build) - Number(a.build));
}

/** Install…: the SideFX builds of a version, then the chosen one downloaded and installed with its progress and Cancel. */
export function InstallHoudiniDialog({ wanted, onClose }: { wanted: string | null; onClose: () => void }) {
  const open = wanted !== null;
  const [version, setVersion] = useState("");
  const [onlyProduction, setOnlyProduction] = useState(true);
  const [rows, setRows] = useState<BuildRow[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<BuildRow | null>(null);
  const [eula, setEula] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const job = useTransfers((s) => (running ? s.jobs[running]?.transfer : undefined));

  const load = (v: string, production: boolean) => {
    setRows(null);
    setListError(null);
    setChosen(null);
    commands.sidefxListBuilds({ version: v.trim() === "" ? null : splitVersion(v).majorMinor, onlyProduction: production }).then(
      (response) => {
        const list = buildRows(response);
        setRows(list);
        const build = splitVersion(v).build;
        setChosen(list.find((r) => build !== null && r.build === build) ?? null);
      },
      (e: unknown) => setListError(errorMessage(e)),
    );
  };
  useEffect(() => {
    if (wanted === null) return;
    setVersion(wanted);
    setEula(false);
    setError(null);
    setRunning(null);
    load(wanted, true);
  }, [wanted]);

  const install = async (row: BuildRow) => {
    const downloadId = `houdini-${row.version}-${row.build}`;
    setRunning(downloadId);
    setError(null);
    try {
      await trackSidefxJob(downloadId, `Houdini ${row.version}.${row.build}`, "Starting", async () => {
        if (await commands.sidefxHasLauncherCli()) {
          await commands.sidefxInstallViaLauncher({ downloadId, version: row.version, buildNumber: row.build });
        } else {
          const installerPath = await commands.sidefxDownloadBuild({ product: "houdini", version: row.version, build: row.build });
          await commands.sidefxInstallBuild({ downloadId, installerPath, acceptEula: true, version: row.version, buildNumber: row.build });
        }
      });
      notify.success(`Houdini ${row.version}.${row.build} installed`);
      void useInstallations.getState().load();
      onClose();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setRunning(null);
    }
  };

  const status: ListStatus = listError ? "error" : rows === null ? "loading" : rows.length === 0 ? "empty" : "content";
  return (
    <Dialog open={open} onOpenChange={(o) => (o || running ? undefined : onClose())} title="Install Houdini" description="Builds come from SideFX through your linked SideFX account." wide>
      <div className="space-y-3 p-4 text-xs" data-testid="install-houdini">
        <form
          className="flex items-center gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            load(version, onlyProduction);
          }}
        >
          <input aria-label="Houdini version" placeholder="21.0" value={version} onChange={(e) => setVersion(e.target.value)} className={`${INPUT} w-28 font-mono`} disabled={running !== null} />
          <label className="flex items-center gap-1 text-zinc-300">
            <input
              type="checkbox"
              checked={onlyProduction}
              disabled={running !== null}
              onChange={(e) => {
                setOnlyProduction(e.target.checked);
                load(version, e.target.checked);
              }}
            />
            Production builds only
          </label>
          <Button type="submit" variant="ghost" disabled={running !== null} className="ml-auto">
            Find builds
          </Button>
        </form>
        <ListStates status={status} error={listError} onRetry={() => load(version, onlyProduction)} label="Houdini builds" empty={`SideFX lists no ${onlyProduction ? "production " : ""}build of Houdini ${version}. Try another version or include daily builds.`}>
          <div className="max-h-56 space-y-1 overflow-auto" aria-label="Houdini builds" role="radiogroup">
            {(rows ?? []).map((row) => {
              const selected = chosen?.version === row.version && chosen.build === row.build;
              return (
                <div key={`${row.version}.${row.build}`}>
                  <button
                    type="button"
                    role="radio"
                    aria-checked={selected}
                    disabled={running !== null}
                    onClick={() => setChosen(row)}
                    className={`flex w-full items-center gap-2 rounded px-2 py-1.5 text-left focus-visible:outline-2 focus-visible:outline-indigo-400 ${selected ? "bg-indigo-500/20" : "hover:bg-white/5"}`}
                  >
                    <span className="font-mono text-sm">
                      {row.version}.{row.build}
                    </span>
                    <Chip tone={isProduction(row) ? "accent" : "neutral"}>{isProduction(row) ? "production" : row.status || "daily"}</Chip>
                    <span className="ml-auto text-zinc-400">{row.date}</span>
                  </button>
                </div>
              );
            })}
          </div>
        </ListStates>
        {chosen ? (
          <div className="space-y-2 border-t border-white/10 pt-3">
            <label className="flex items-start gap-2 text-zinc-300">
              <input type="checkbox" checked={eula} disabled={running !== null} onChange={(e) => setEula(e.target.checked)} />
              <span>I accept the SideFX end-user licence agreement for Houdini {chosen.version}.{chosen.build}.</span>
            </label>
            {running ? (
              <TransferLine
                label="Houdini download"
                transfer={job ?? { phase: "Starting", sent: 0, total: 0 }}
                onCancel={() => void commands.sidefxCancelDownload({ downloadId: running }).catch((e: unknown) => setError(errorMessage(e)))}
              />
            ) : null}
            <FormError error={error} />
            <div className="flex justify-end">
              <Button variant="primary" disabled={!eula || running !== null} onClick={() => void install(chosen)}>
                {running ? "Installing…" : `Install ${chosen.version}.${chosen.build}`}
              </Button>
            </div>
          </div>
        ) : null}
      </div>
    </Dialog>
  );
}
