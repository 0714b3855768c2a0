import { useEffect, useState } from "react";
import { create } from "zustand";
import { commands, type SessionState, type SessionView } from "../../bindings";
import { endedByUser } from "../../stores/data";

// What the sessions list shows between its reloads: the clock its uptimes count against, and
// the sessions the user is ending whose end the backend has not reported yet.

/** How often the uptimes are counted again; they read in whole minutes. */
export const UPTIME_TICK_MS = 15_000;

/** The current time, renewed every `everyMs` while the component is shown. */
export function useNow(everyMs: number = UPTIME_TICK_MS): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(timer);
  }, [everyMs]);
  return now;
}

const ENDED: readonly SessionState[] = ["exited", "crashed"];

interface StoppingState {
  /** The ids of sessions the user is ending (Kill, Restart) still listed as live. */
  ids: ReadonlySet<string>;
  /** The user asked for the session's end: its row waits for it, and its launch ends quietly. */
  add: (session: SessionView) => void;
  /** The request was refused: the session goes on, and an end nobody asked for is told again. */
  remove: (sessionId: string) => void;
  /** Forgets every session being ended that the list no longer shows as live. */
  settle: (sessions: readonly SessionView[]) => void;
}

const takeBack = new Map<string, () => void>();

// A kill only signals the process: the session leaves the list once the backend has seen it end.
export const useStopping = create<StoppingState>()((set, get) => ({
  ids: new Set(),
  add: (session) => {
    takeBack.set(session.sessionId, endedByUser(session));
    set((s) => ({ ids: new Set(s.ids).add(session.sessionId) }));
  },
  remove: (sessionId) => {
    takeBack.get(sessionId)?.();
    takeBack.delete(sessionId);
    set((s) => {
      const ids = new Set(s.ids);
      ids.delete(sessionId);
      return { ids };
    });
  },
  settle: (sessions) => {
    const live = new Set(sessions.filter((s) => !ENDED.includes(s.state)).map((s) => s.sessionId));
    const ids = [...get().ids].filter((id) => live.has(id));
    for (const id of get().ids) if (!live.has(id)) takeBack.delete(id);
    if (ids.length !== get().ids.size) set({ ids: new Set(ids) });
  },
}));

/**
 * After a failed restart: whether its Houdini is still running. A restart refuses before it stops
 * anything whenever it knows its launch would fail (an unknown session, no project, a required
 * package variable without a value, no Houdini to start, a Houdini that could not be stopped), with
 * the launch's own error whatever its code; a launch that fails after the stop says the same words.
 * So a fresh list tells, where a stopped Houdini's session has already ended (or gone); a list that
 * cannot be read tells nothing.
 */
export async function restartLeftRunning(sessionId: string): Promise<boolean> {
  const sessions = await commands.sessionsList().catch(() => null);
  if (!Array.isArray(sessions)) return false;
  return sessions.some((s) => s.sessionId === sessionId && !ENDED.includes(s.state));
}
