import { events } from "../../bindings";
import { useTransfers } from "../../stores/transfers";

// SideFX downloads and installs report their progress under their download id.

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
    useTransfers.getState().update(p.downloadId, { phase: p.message ?? PHASES[p.phase] ?? p.phase, sent: p.bytesDownloaded, total: p.totalBytes });
  });
}

/** Runs one SideFX job with its progress kept under its download id while it lasts. */
export async function trackSidefxJob<T>(downloadId: string, label: string, phase: string, work: () => Promise<T>): Promise<T> {
  listenOnce();
  useTransfers.getState().start(downloadId, label, phase);
  try {
    return await work();
  } finally {
    useTransfers.getState().finish(downloadId);
  }
}

/** "21.0" of "21.0.440"; the build "440" when the version names one. */
export function splitVersion(version: string): { majorMinor: string; build: string | null } {
  const parts = version.trim().split(".");
  return { majorMinor: parts.slice(0, 2).join("."), build: parts[2] ?? null };
}
