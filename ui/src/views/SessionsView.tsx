import { useEffect, useState } from "react";
import { commands, type SessionView } from "../bindings";
import { useEvent } from "../lib/useEvent";
import { notify } from "../lib/notifications";
import { formatBytes } from "../lib/progress";
import { useAutosaves, useProjects, useSessions } from "../stores/data";
import { listStatus } from "../stores/resource";
import { failedAt, resultAt, useOutcomes } from "../stores/outcomes";
import { useNavigation } from "../stores/shell";
import { Button, Confirm, Dialog, ListStates, Menu, OutcomeRow, RelativeTime, Section, Spinner } from "../components/ui";
import { useNow, useStopping } from "./sessions/liveRows";
import { RestartConfirm } from "./sessions/RestartConfirm";

const HEALTH: Record<string, { tone: string; label: string }> = {
  running: { tone: "bg-emerald-400", label: "Running" },
  starting: { tone: "bg-sky-400", label: "Starting" },
  unresponsive: { tone: "bg-amber-400", label: "Not responding" },
  bridge_unavailable: { tone: "bg-zinc-400", label: "Running without bridge" },
  exited: { tone: "bg-zinc-600", label: "Exited" },
  crashed: { tone: "bg-rose-500", label: "Crashed" },
};

/** How long a session has run: "12m", "3h 5m", "2d 4h". */
export function uptime(startedAt: string, now = Date.now()): string {
  const minutes = Math.max(0, Math.floor((now - new Date(startedAt).getTime()) / 60_000));
  if (Number.isNaN(minutes)) return "";
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ${minutes % 60}m`;
  return `${Math.floor(hours / 24)}d ${hours % 24}h`;
}

const KIND_LABELS: Record<string, string> = { autosave: "autosave", backup: "backup", crash: "crash log" };

/** Autosaves and backups are scenes to restore; a crash log is only read. */
export function isScene(candidate: { kind: string; path: string }): boolean {
  return candidate.kind !== "crash" && /\.(hip|hiplc|hipnc)$/i.test(candidate.path);
}

function fileName(path: string | null): string {
  if (!path) return "";
  return path.split(/[\\/]/).pop() ?? path;
}

export function SessionsView() {
  const sessions = useSessions();
  const autosaves = useAutosaves();
  const projects = useProjects((s) => s.data) ?? [];
  const refresh = useNavigation((s) => s.refreshCounter);
  const [killing, setKilling] = useState<SessionView | null>(null);
  const [restarting, setRestarting] = useState<SessionView | null>(null);
  const [renaming, setRenaming] = useState<SessionView | null>(null);
  const [name, setName] = useState("");
  const now = useNow();
  const stopping = useStopping((s) => s.ids);
  useEffect(() => {
    void useSessions.getState().load();
    void useAutosaves.getState().load();
  }, [refresh]);
  useEvent("session-changed-event", () => void useSessions.getState().load());
  useEffect(() => {
    if (sessions.data) useStopping.getState().settle(sessions.data);
  }, [sessions.data]);

  const running = (sessions.data ?? []).filter((s) => s.state !== "exited" && s.state !== "crashed");
  const title = (s: SessionView) => s.customName ?? s.projectName ?? "Houdini";
  const houdini = (s: SessionView) => projects.find((p) => p.id === s.projectId)?.houdiniVersion;
  // A failure stays on the row that asked for the work.
  const act = (key: string, work: () => Promise<unknown>, label: string) => {
    useOutcomes.getState().clear(key);
    return work().then(
      () => void useSessions.getState().load(),
      (e: unknown) => failedAt(key, label, e),
    );
  };

  return (
    <div className="space-y-5" data-view="sessions">
      <Section title="Running">
        <ListStates
          status={listStatus({ ...sessions, data: sessions.data === null ? null : running })}
          error={sessions.error}
          onRetry={() => void useSessions.getState().load()}
          label="sessions"
          empty="No Houdini running. Launch a project to see it here."
        >
          <ul className="space-y-2" aria-label="Running sessions">
            {running.map((s) => {
              const health = HEALTH[s.state] ?? { tone: "bg-zinc-500", label: s.state };
              const busy = stopping.has(s.sessionId);
              return (
                <OutcomeRow
                  key={s.sessionId}
                  outcomeKey={`session:${s.sessionId}`}
                  className="rounded-lg border border-white/10 bg-zinc-900/70 p-3 text-xs"
                  lineClassName="flex items-start gap-2"
                  data-session-id={s.sessionId}
                  aria-busy={busy || undefined}
                >
                  <span role="img" aria-label={health.label} title={s.lastHeartbeat ? `${health.label} · last heartbeat ${new Date(s.lastHeartbeat).toLocaleTimeString()}` : health.label} className={`mt-1 h-2 w-2 shrink-0 rounded-full ${health.tone}`} />
                  <div className="min-w-0 flex-1">
                    <p className="truncate text-sm font-medium">{title(s)}</p>
                    <p className="truncate text-zinc-400">
                      {houdini(s) ? `Houdini ${houdini(s)} · ` : ""}
                      {s.hipFile ? fileName(s.hipFile) : "untitled.hip"}
                      {s.activity ? ` · ${s.activity}` : ""}
                    </p>
                    <p className="text-zinc-400">
                      up {uptime(s.startedAt, now)}
                      {s.pid ? ` · pid ${s.pid}` : ""}
                      {s.useDevOverrides ? " · dev" : ""}
                    </p>
                  </div>
                  {busy ? (
                    <Spinner label="Stopping…" />
                  ) : (
                    <>
                      <Button aria-label={`Focus ${title(s)}`} onClick={() => act(`session:${s.sessionId}`, () => commands.sessionsFocus({ sessionId: s.sessionId }), "Could not focus the session")}>
                        Focus
                      </Button>
                      <Menu
                        label={`More actions for ${title(s)}`}
                        items={[
                          {
                            label: "Rename",
                            onSelect: () => {
                              setName(s.customName ?? "");
                              setRenaming(s);
                            },
                          },
                          ...(s.projectId ? [{ label: "Restart", onSelect: () => setRestarting(s) }] : []),
                          "separator",
                          { label: "Kill", danger: true, onSelect: () => setKilling(s) },
                        ]}
                      />
                    </>
                  )}
                </OutcomeRow>
              );
            })}
          </ul>
        </ListStates>
      </Section>
      <Section title="Recover">
        <ListStates
          status={listStatus(autosaves)}
          error={autosaves.error}
          onRetry={() => void useAutosaves.getState().load()}
          label="autosaves"
          empty="No autosaves to recover. Houdini's crash and autosave files show up here."
        >
          <ul className="space-y-1" aria-label="Autosaves">
            {[...(autosaves.data ?? [])]
              .sort((a, b) => b.modified.localeCompare(a.modified))
              .map((a) => (
                <OutcomeRow key={a.path} outcomeKey={`autosave:${a.path}`}>
                  <span className="min-w-0 flex-1">
                    <span className="block truncate font-mono" title={a.path}>
                      {fileName(a.path)}
                    </span>
                    <span className="text-zinc-400">
                      {KIND_LABELS[a.kind] ?? a.kind} · <RelativeTime at={a.modified} /> · {formatBytes(a.sizeBytes)}
                    </span>
                  </span>
                  {isScene(a) ? (
                    <Button
                      aria-label={`Restore ${fileName(a.path)}`}
                      onClick={() => {
                        const key = `autosave:${a.path}`;
                        useOutcomes.getState().clear(key);
                        commands.sessionsRecover({ path: a.path }).then(
                          (copy) => {
                            notify.success("Recovered", { description: copy });
                            resultAt(key, "success", "Restored", `Copied to ${copy}.`);
                          },
                          (e: unknown) => failedAt(key, "Restore failed", e),
                        );
                      }}
                    >
                      Restore
                    </Button>
                  ) : (
                    <Button
                      aria-label={`Open ${fileName(a.path)}`}
                      onClick={() => {
                        const key = `autosave:${a.path}`;
                        useOutcomes.getState().clear(key);
                        commands.openPath({ path: a.path }).catch((e: unknown) => failedAt(key, "Could not open the log", e));
                      }}
                    >
                      Open
                    </Button>
                  )}
                </OutcomeRow>
              ))}
          </ul>
        </ListStates>
      </Section>
      <RestartConfirm session={restarting} title={restarting ? title(restarting) : ""} onDone={() => setRestarting(null)} />
      <Confirm
        open={killing !== null}
        title={`Kill ${killing ? title(killing) : ""}?`}
        body="Houdini stops at once; unsaved changes are lost."
        confirmLabel="Kill"
        onCancel={() => setKilling(null)}
        onConfirm={() => {
          const target = killing;
          setKilling(null);
          if (!target) return;
          // The row stays busy until the list no longer shows the session as live.
          useStopping.getState().add(target);
          void act(
            `session:${target.sessionId}`,
            () => commands.sessionsKill({ sessionId: target.sessionId }).catch((e: unknown) => {
              useStopping.getState().remove(target.sessionId);
              throw e;
            }),
            "Could not kill the session",
          );
        }}
      />
      <Dialog
        open={renaming !== null}
        onOpenChange={(o) => (o ? undefined : setRenaming(null))}
        title="Rename session"
        dirty={renaming !== null && name !== (renaming.customName ?? "")}
      >
        <form
          className="space-y-3 p-4"
          onSubmit={(e) => {
            e.preventDefault();
            const target = renaming;
            setRenaming(null);
            if (target)
              void act(`session:${target.sessionId}`, () => commands.sessionsSetName({ sessionId: target.sessionId, name: name.trim() === "" ? null : name.trim() }), "Could not rename the session");
          }}
        >
          <label htmlFor="session-name" className="block text-xs text-zinc-300">
            Name (empty clears it)
          </label>
          <input id="session-name" value={name} onChange={(e) => setName(e.target.value)} className="h-8 w-full rounded-md border border-white/10 bg-black/30 px-2 text-xs" />
          <div className="flex justify-end">
            <Button type="submit" variant="primary">
              Save
            </Button>
          </div>
        </form>
      </Dialog>
    </div>
  );
}
