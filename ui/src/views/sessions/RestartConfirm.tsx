import { commands, type SessionView } from "../../bindings";
import { failedAt, resultAt, useOutcomes } from "../../stores/outcomes";
import { useSessions } from "../../stores/data";
import { Confirm } from "../../components/ui";
import { restartLeftRunning, useStopping } from "./liveRows";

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
        commands.sessionsRestart({ sessionId: target.sessionId, useDevOverrides: target.useDevOverrides }).then(
          () => {
            resultAt(key, "success", "Restarted", `${title} is launching again; the new session shows here.`);
            void useSessions.getState().load();
          },
          (error: unknown) => {
            failedAt(key, "Could not restart the session", error);
            // A refused restart leaves its Houdini running: the row is live again. A failure after
            // the stop leaves the row to wait for the end the list reports.
            void restartLeftRunning(target.sessionId, error).then((running) => {
              if (running) useStopping.getState().remove(target.sessionId);
            });
          },
        );
      }}
    />
  );
}
