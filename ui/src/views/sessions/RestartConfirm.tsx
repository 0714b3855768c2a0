import { commands, type SessionView } from "../../bindings";
import { reportError } from "../../lib/errors";
import { notify } from "../../lib/notifications";
import { useSessions } from "../../stores/data";
import { Confirm } from "../../components/ui";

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
        commands.sessionsRestart({ sessionId: target.sessionId, useDevOverrides: target.useDevOverrides }).then(
          () => {
            notify.success(`Restarting ${title}`);
            void useSessions.getState().load();
          },
          (error: unknown) => reportError("Failed to restart session", error),
        );
      }}
    />
  );
}
