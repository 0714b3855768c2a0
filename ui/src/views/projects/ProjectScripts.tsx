import { useCallback, useEffect, useRef, useState } from "react";
import { commands, type PackageScripts } from "../../bindings";
import { errorMessage, reportError } from "../../lib/errors";
import { useEvent } from "../../lib/useEvent";
import { Button, Chip, ListStates, Spinner } from "../../components/ui";
import type { ListStatus } from "../../stores/resource";
import { useProgress } from "../../stores/shell";

export type ScriptRun = { state: "running" } | { state: "finished"; success: boolean; exitCode: number | null } | { state: "failed"; message: string };

/** What a script's last run says on its row; `cancelled` when the user stopped it. */
export function runText(run: ScriptRun, cancelled = false): string {
  if (run.state === "running") return cancelled ? "Cancelling…" : "Running";
  if (run.state === "failed") return run.message;
  if (run.success) return "Finished";
  if (cancelled) return "Cancelled";
  return run.exitCode === null ? "Stopped" : `Failed with exit code ${run.exitCode}`;
}

/** One list of scripts with Run and Cancel per row and each script's last outcome; shared by projects and packages. */
export function ScriptList({
  groups,
  runs,
  onRun,
  onCancel,
}: {
  groups: PackageScripts[];
  runs: Record<string, ScriptRun>;
  onRun: (packageName: string, scriptName: string) => void;
  /** Asks the backend to stop the script; a promise that fails means it is still running. */
  onCancel: (packageName: string, scriptName: string) => unknown;
}) {
  // The runs the user cancelled: their end reads as cancelled, not as a failure. A new run of
  // the script forgets it.
  const [cancelled, setCancelled] = useState<ReadonlySet<string>>(new Set());
  const mark = (key: string, on: boolean) =>
    setCancelled((before) => {
      const next = new Set(before);
      if (on) next.add(key);
      else next.delete(key);
      return next;
    });
  return (
    <div className="space-y-2">
      {groups.map((group) => (
        <div key={`${group.packageName}@${group.packageVersion}`}>
          <p className="font-mono text-xs text-zinc-400">
            {group.packageName}@{group.packageVersion}
          </p>
          <ul className="space-y-1" aria-label={`Scripts of ${group.packageName}`}>
            {group.scripts.map((script) => {
              const key = `${group.packageName}/${script.name}`;
              const run = runs[key];
              const stopped = cancelled.has(key);
              const failure = run?.state === "failed" || (run?.state === "finished" && !run.success && !stopped);
              return (
                <li key={script.name} className="flex items-center gap-2 rounded border border-white/10 bg-zinc-900/70 p-2 text-xs" data-script={script.name}>
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-zinc-100">{script.label || script.name}</span>
                    <span className="block truncate font-mono text-zinc-400" title={script.command}>
                      {script.description ?? script.command}
                    </span>
                    {run ? (
                      <span className="mt-0.5 block" aria-live="polite">
                        {run.state === "running" ? (
                          <Spinner label={stopped ? "Cancelling…" : "Running…"} />
                        ) : (
                          <Chip tone={failure ? "danger" : run.success ? "accent" : "neutral"}>{runText(run, stopped)}</Chip>
                        )}
                      </span>
                    ) : null}
                  </span>
                  {run?.state === "running" ? (
                    <Button
                      variant="ghost"
                      disabled={stopped}
                      onClick={() => {
                        mark(key, true);
                        Promise.resolve(onCancel(group.packageName, script.name)).catch(() => mark(key, false));
                      }}
                      aria-label={`Cancel ${script.label || script.name}`}
                    >
                      Cancel
                    </Button>
                  ) : (
                    <Button
                      onClick={() => {
                        mark(key, false);
                        onRun(group.packageName, script.name);
                      }}
                      aria-label={`Run ${script.label || script.name}`}
                    >
                      Run
                    </Button>
                  )}
                </li>
              );
            })}
          </ul>
        </div>
      ))}
    </div>
  );
}

/** The scripts a prepared project's packages offer, run in the project's environment; their output goes to the application log. */
export function ProjectScripts({ projectId, onPrepare }: { projectId: string; onPrepare: () => void }) {
  const [groups, setGroups] = useState<PackageScripts[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [runs, setRuns] = useState<Record<string, ScriptRun>>({});
  const load = useCallback(() => {
    setError(null);
    setGroups(null);
    commands.getProjectScripts({ projectId }).then(setGroups, (e: unknown) => setError(errorMessage(e)));
  }, [projectId]);
  useEffect(load, [load]);
  // A preparation of this project, from here or from its card, is what makes scripts appear.
  const preparing = useProgress((s) => s.preparation?.projectId === projectId);
  const wasPreparing = useRef(preparing);
  useEffect(() => {
    if (wasPreparing.current && !preparing) load();
    wasPreparing.current = preparing;
  }, [preparing, load]);
  useEvent("script-finished-event", (e) => {
    const p = e.payload;
    if (p.projectId !== projectId) return;
    setRuns((r) => ({ ...r, [`${p.packageName}/${p.scriptName}`]: { state: "finished", success: p.success, exitCode: p.exitCode } }));
  });
  const run = (packageName: string, scriptName: string) => {
    const key = `${packageName}/${scriptName}`;
    setRuns((r) => ({ ...r, [key]: { state: "running" } }));
    commands.runProjectScript({ projectId, packageName, scriptName }).catch((e: unknown) => setRuns((r) => ({ ...r, [key]: { state: "failed", message: errorMessage(e) } })));
  };
  const cancel = (packageName: string, scriptName: string) =>
    commands.cancelProjectScript({ projectId, packageName, scriptName }).catch((e: unknown) => {
      reportError("Failed to cancel the script", e);
      throw e;
    });
  const scripts = (groups ?? []).filter((g) => g.scripts.length > 0);
  // A project not prepared yet has no packages to offer scripts: that is where every project
  // starts, not a failure.
  const unprepared = error?.includes("not been prepared") ?? false;
  const status: ListStatus = unprepared ? "empty" : error ? "error" : groups === null ? "loading" : scripts.length === 0 ? "empty" : "content";
  return (
    <div data-testid="project-scripts">
      <ListStates
        status={status}
        error={error}
        onRetry={load}
        label="scripts"
        empty={
          unprepared
            ? "This project is not prepared yet. The scripts its packages offer (bakes, caches, exports) appear here once it is prepared."
            : "Scripts that this project's packages offer (bakes, caches, exports) appear here once it is prepared."
        }
        emptyAction={<PrepareButton preparing={preparing} onPrepare={onPrepare} />}
      >
        <ScriptList groups={scripts} runs={runs} onRun={run} onCancel={cancel} />
        <p className="mt-2 text-xs text-zinc-400">
          A script's output goes to the application log.{" "}
          <button type="button" className="text-indigo-300 underline" onClick={() => void commands.logsOpen().catch((e: unknown) => reportError("Failed to open logs", e))}>
            Open logs
          </button>
        </p>
      </ListStates>
    </div>
  );
}

function PrepareButton({ preparing, onPrepare }: { preparing: boolean; onPrepare: () => void }) {
  const busy = useProgress((s) => s.preparation !== null || s.launch !== null);
  return (
    <Button disabled={busy} onClick={onPrepare}>
      {preparing ? <Spinner label="Preparing…" /> : "Prepare project"}
    </Button>
  );
}
