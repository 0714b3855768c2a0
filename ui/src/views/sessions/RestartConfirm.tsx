import { commands, type SessionView } from "../../bindings";
import { errorMessage } from "../../lib/errors";
import { failedAt, resultAt, useOutcomes } from "../../stores/outcomes";
import { useSessions } from "../../stores/data";
import { Confirm } from "../../components/ui";
import { useStopping } from "./liveRows";

// The refusals that come before the old Houdini is signalled: it goes on running.
const REFUSED_BEFORE_KILL: ReadonlySet<string> = new Set(["Unknown session", "Session has no project to restart"]);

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
            if (REFUSED_BEFORE_KILL.has(errorMessage(error))) useStopping.getState().remove(target.sessionId);
            failedAt(key, "Could not restart the session", error);
          },
        );
      }}
    />
  );
}
