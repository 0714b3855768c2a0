import { reportError } from "../lib/errors";
import { useAccount } from "../stores/account";
import { Confirm } from "./ui";

/** The one confirmation of a log-out, wherever it is asked for. */
export function LogOutConfirm({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Confirm
      open={open}
      title="Log out of Vostrelle?"
      body="Your projects stay on this computer and sync back when you sign in again."
      confirmLabel="Log out"
      onCancel={onClose}
      onConfirm={() => {
        onClose();
        void useAccount.getState().signOut().catch((e: unknown) => reportError("Logout failed", e));
      }}
    />
  );
}
