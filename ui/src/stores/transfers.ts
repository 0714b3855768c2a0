import { create } from "zustand";
import type { Transfer } from "../components/forms";
import { formatBytes } from "../lib/progress";

// The long transfers under way (Houdini downloads and installs, debug symbols, release uploads),
// by id, so that the row or dialog that started one shows it and the status line repeats it.

export interface RunningTransfer {
  label: string;
  transfer: Transfer;
}

interface TransfersState {
  jobs: Record<string, RunningTransfer>;
  start: (id: string, label: string, phase: string) => void;
  update: (id: string, transfer: Transfer) => void;
  finish: (id: string) => void;
}

export const useTransfers = create<TransfersState>()((set) => ({
  jobs: {},
  start: (id, label, phase) => set((s) => ({ jobs: { ...s.jobs, [id]: { label, transfer: { phase, sent: 0, total: 0 } } } })),
  update: (id, transfer) =>
    set((s) => {
      const job = s.jobs[id];
      return job ? { jobs: { ...s.jobs, [id]: { ...job, transfer } } } : s;
    }),
  finish: (id) =>
    set((s) => {
      const jobs = { ...s.jobs };
      delete jobs[id];
      return { jobs };
    }),
}));

/** The status line's text for a transfer: "Houdini 21.0.440: Downloading (25%)". */
export function transferText({ label, transfer }: RunningTransfer): string {
  const known = transfer.total > 0;
  const percent = known ? ` (${Math.floor((transfer.sent / transfer.total) * 100)}%)` : "";
  const bytes = known ? ` · ${formatBytes(transfer.sent)} of ${formatBytes(transfer.total)}` : "";
  return `${label}: ${transfer.phase}${percent}${bytes}`;
}
