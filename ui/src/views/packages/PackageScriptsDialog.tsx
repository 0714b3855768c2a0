import { useCallback, useEffect, useState } from "react";
import { commands, type PackageScripts, type PackageScriptsSource } from "../../bindings";
import { errorMessage, reportError } from "../../lib/errors";
import { useEvent } from "../../lib/useEvent";
import { Dialog, ListStates } from "../../components/ui";
import type { ListStatus } from "../../stores/resource";
import { ScriptList, type ScriptRun } from "../projects/ProjectScripts";

/** The key the backend names a script source by in its finished events. */
export function sourceKey(source: PackageScriptsSource): string {
  return source.type === "path" ? `path:${source.path}` : `inst:${source.name}@${source.version}`;
}

/** A package's own scripts (a folder or an installed version), each run with Run and stopped with Cancel. */
export function PackageScriptsDialog({ source, title, onClose }: { source: PackageScriptsSource | null; title: string; onClose: () => void }) {
  const [scripts, setScripts] = useState<PackageScripts | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [runs, setRuns] = useState<Record<string, ScriptRun>>({});
  const key = source ? sourceKey(source) : null;
  const load = useCallback(() => {
    setScripts(null);
    setError(null);
    setRuns({});
    if (source) commands.getPackageScripts({ source }).then(setScripts, (e: unknown) => setError(errorMessage(e)));
    // The key stands for the source's value.
  }, [key]);
  useEffect(load, [load]);
  useEvent("package-script-finished-event", (e) => {
    if (e.payload.sourceKey !== key || !scripts) return;
    const p = e.payload;
    setRuns((r) => ({ ...r, [`${scripts.packageName}/${p.scriptName}`]: { state: "finished", success: p.success, exitCode: p.exitCode } }));
  });
  const status: ListStatus = error ? "error" : scripts === null ? "loading" : scripts.scripts.length === 0 ? "empty" : "content";
  return (
    <Dialog open={source !== null} onOpenChange={(o) => (o ? undefined : onClose())} title={title}>
      <div className="p-4" data-testid="package-scripts">
        <ListStates status={status} error={error} onRetry={load} label="scripts" empty="This package's manifest offers no scripts to run. Scripts with a label in its [scripts] table appear here.">
          {scripts ? (
            <ScriptList
              groups={[scripts]}
              runs={runs}
              onRun={(pkg, scriptName) => {
                if (!source) return;
                setRuns((r) => ({ ...r, [`${pkg}/${scriptName}`]: { state: "running" } }));
                commands.runPackageScript({ source, scriptName }).catch((e: unknown) => setRuns((r) => ({ ...r, [`${pkg}/${scriptName}`]: { state: "failed", message: errorMessage(e) } })));
              }}
              onCancel={(_pkg, scriptName) => {
                if (source) commands.cancelPackageScript({ source, scriptName }).catch((e: unknown) => reportError("Failed to cancel the script", e));
              }}
            />
          ) : null}
        </ListStates>
      </div>
    </Dialog>
  );
}
