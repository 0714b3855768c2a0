import { commands, type SessionView } from "../../bindings";
import { failedAt, noteFailureAt, resultAt, useOutcomes } from "../../stores/outcomes";
import { renewingInstalled, useSessions } from "../../stores/data";
import { Confirm } from "../../components/ui";
import { restartLeftRunning, useStopping } from "./liveRows";

/** The process the restart's launch answers (its `LaunchResult`), when it names one. */
function startedProcess(result: unknown): number | null {
  const pid = result !== null && typeof result === "object" && "processId" in result ? (result as { processId: unknown }).processId : null;
  return typeof pid === "number" ? pid : null;
}

/**
 * The note of a restart that launched: on the new session's row (the old one goes), found by the
 * process the restart answers; on the project's card when no listed session has it.
 */
async function noteRestarted(old: SessionView, title: string, processId: number | null): Promise<void> {
  await useSessions.getState().load();
  const started = (useSessions.getState().data ?? []).find((s) => s.sessionId !== old.sessionId && processId !== null && s.pid === processId);
  const sentence = `${title} stopped and launched again.`;
  if (started) resultAt(`session:${started.sessionId}`, "success", "Restarted", sentence);
  else if (old.projectId) resultAt(old.projectId, "success", "Restarted", sentence);
}

/** Asks once, then stops the session's Houdini and launches its project again the way it was launched. */
export function RestartConfirm({ session, title, onDone }: { session: SessionView | null; title: string; onDone: () => void }) {
  return (
    <Confirm
      open={session !== null}
      title={`Restart ${title}?`}
      body="Houdini stops at once and the project launches again; unsaved changes are lost."
      confirmLabel="Restart"
      onCancel={onDone}
      onConfirm={() => {
        const target = session;
        onDone();
        if (!target) return;
        const key = `session:${target.sessionId}`;
        useOutcomes.getState().clear(key);
        useStopping.getState().add(target);
        // The relaunch installs what the project's packages miss, as a launch from its card does.
        renewingInstalled(target.projectId, () => commands.sessionsRestart({ sessionId: target.sessionId, useDevOverrides: target.useDevOverrides })).then(
          (result) => void noteRestarted(target, title, startedProcess(result)),
          (error: unknown) => {
            failedAt(key, "Could not restart the session", error);
            // A refused restart leaves its Houdini running: the row is live again. A launch that failed
            // after the stop leaves the row to wait for the end the list reports, and tells the
            // project's card, where its launches end.
            void restartLeftRunning(target.sessionId).then((running) => {
              if (running) useStopping.getState().remove(target.sessionId);
              else if (target.projectId) noteFailureAt(target.projectId, "Launch failed", error);
            });
          },
        );
      }}
    />
  );
}
