import { create } from "zustand";
import { observeInvokes } from "../lib/bridge";

// Whether the Vostrelle web service answers: the commands that talk to it say so by how they end.
// A network failure of any of them marks it unreachable; the next answer from it clears that.

/** The commands that reach the web service (by name prefix); the others are local to this computer. */
const SERVICE_PREFIXES = ["sync_", "user_", "org_", "team_", "creator_", "auth_refresh"];

export function isServiceCommand(cmd: string): boolean {
  return SERVICE_PREFIXES.some((prefix) => cmd.startsWith(prefix));
}

function isNetworkFailure(error: unknown): boolean {
  return error !== null && typeof error === "object" && (error as { code?: unknown }).code === "network_error";
}

interface ConnectionState {
  reachable: boolean;
  /** When the service last answered (ms since the epoch), null before its first answer. */
  lastSuccess: number | null;
  /** The message of the failure that made it unreachable. */
  problem: string | null;
  reset: () => void;
}

export const useConnection = create<ConnectionState>()((set) => ({
  reachable: true,
  lastSuccess: null,
  problem: null,
  reset: () => set({ reachable: true, lastSuccess: null, problem: null }),
}));

observeInvokes((cmd, outcome) => {
  if (!isServiceCommand(cmd)) return;
  if (outcome.ok) {
    useConnection.setState({ reachable: true, lastSuccess: Date.now(), problem: null });
  } else if (isNetworkFailure(outcome.error)) {
    const message = (outcome.error as { message?: unknown }).message;
    useConnection.setState({ reachable: false, problem: typeof message === "string" ? message : null });
  }
});
