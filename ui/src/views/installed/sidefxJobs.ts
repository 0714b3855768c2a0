import { create } from "zustand";
import { events } from "../../bindings";
import type { Transfer } from "../../components/forms";

// The SideFX downloads and installs under way, by their download id, fed by the progress
// events so that the row or dialog that started one shows its phase and bytes.

interface SidefxJobsState {
  jobs: Record<string, Transfer>;
  start: (downloadId: string, phase: string) => void;
  update: (downloadId: string, transfer: Transfer) => void;
  finish: (downloadId: string) => void;
}

export const useSidefxJobs = create<SidefxJobsState>()((set) => ({
  jobs: {},
  start: (downloadId, phase) => set((s) => ({ jobs: { ...s.jobs, [downloadId]: { phase, sent: 0, total: 0 } } })),
  update: (downloadId, transfer) => set((s) => (downloadId in s.jobs ? { jobs: { ...s.jobs, [downloadId]: transfer } } : s)),
  finish: (downloadId) =>
    set((s) => {
      const jobs = { ...s.jobs };
      delete jobs[downloadId];
      return { jobs };
    }),
}));

const PHASES: Record<string, string> = {
  downloading: "Downloading",
  verifying: "Checking the download",
  installing: "Installing",
  extracting: "Unpacking",
  complete: "Finishing",
};

let listening = false;
function listenOnce() {
  if (listening) return;
  listening = true;
  events.listen("side-fx-progress-event", (e) => {
    const p = e.payload;
    useSidefxJobs.getState().update(p.downloadId, { phase: p.message ?? PHASES[p.phase] ?? p.phase, sent: p.bytesDownloaded, total: p.totalBytes });
  });
}

/** Runs one SideFX job with its progress kept under its download id while it lasts. */
export async function trackSidefxJob<T>(downloadId: string, phase: string, work: () => Promise<T>): Promise<T> {
  listenOnce();
  useSidefxJobs.getState().start(downloadId, phase);
  try {
    return await work();
  } finally {
    useSidefxJobs.getState().finish(downloadId);
  }
}

/** "21.0" of "21.0.440"; the build "440" when the version names one. */
export function splitVersion(version: string): { majorMinor: string; build: string | null } {
  const parts = version.trim().split(".");
  return { majorMinor: parts.slice(0, 2).join("."), build: parts[2] ?? null };
}
