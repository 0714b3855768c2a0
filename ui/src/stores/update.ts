import { create } from "zustand";
import { persist } from "zustand/middleware";
import { commands } from "../bindings";
import { errorMessage, reportError } from "../lib/errors";
import { persistedRecord } from "../lib/persisted";
import { frameworkUpdater, isInApp, type DownloadEvent, type FoundUpdate, type Updater } from "../lib/plugins";

export type UpdatePhase = "idle" | "checking" | "available" | "downloading" | "downloaded" | "installing" | "ready" | "error";

export const FIRST_CHECK_DELAY_MS = 5000;
export const CHECK_INTERVAL_MS = 360 * 60_000;

/** What the update holder needs from its surroundings; tests replace any of it. */
export interface UpdateEnvironment {
  updater: Updater;
  inApp: () => boolean;
  selfSupported: () => Promise<boolean>;
  isWindows: () => boolean;
  saveWindowPlacement: () => Promise<unknown>;
}

export const defaultEnvironment: UpdateEnvironment = {
  updater: frameworkUpdater,
  inApp: isInApp,
  selfSupported: () => commands.updateSelfSupported(),
  isWindows: () => typeof navigator !== "undefined" && navigator.userAgent.toLowerCase().includes("windows"),
  saveWindowPlacement: () => commands.saveWindowPlacement(),
};

let env: UpdateEnvironment = defaultEnvironment;
/** Replaces the surroundings of the update holder (tests and the page tests' fakes). */
export function setUpdateEnvironment(next: Partial<UpdateEnvironment>): void {
  env = { ...defaultEnvironment, ...next };
}

// The found update and whether its package is already installed live beside the state: they
// are handles, not data to draw or to store.
let kept: FoundUpdate | null = null;
let keptInstalled = false;
let checkTimer: ReturnType<typeof setInterval> | undefined;
let firstCheck: ReturnType<typeof setTimeout> | undefined;

export interface UpdateState {
  phase: UpdatePhase;
  availableVersion: string | null;
  releaseNotes: string | null;
  releaseDate: string | null;
  downloadProgress: number;
  contentLength: number | null;
  downloaded: number;
  error: string | null;
  manualOnly: boolean;
  promptOpen: boolean;
  dismissedVersion: string | null;
  /** An install started from the prompt is running. */
  promptInstalling: boolean;
  autoCheckEnabled: boolean;
  autoDownloadEnabled: boolean;
  lastChecked: number | null;

  checkForUpdate: () => Promise<void>;
  backgroundDownload: () => Promise<void>;
  downloadAndInstall: () => Promise<void>;
  installAndRestart: () => Promise<void>;
  restartApp: () => Promise<void>;
  openPrompt: () => void;
  dismissPrompt: () => void;
  setAutoCheck: (on: boolean) => void;
  setAutoDownload: (on: boolean) => void;
  clearError: () => void;
  startPeriodicChecks: () => void;
  stopPeriodicChecks: () => void;
  /** Forgets the kept update and every phase; for tests and sign-out. */
  reset: () => void;
}

const INITIAL = {
  phase: "idle" as UpdatePhase,
  availableVersion: null,
  releaseNotes: null,
  releaseDate: null,
  downloadProgress: 0,
  contentLength: null,
  downloaded: 0,
  error: null,
  manualOnly: false,
  promptOpen: false,
  dismissedVersion: null,
  promptInstalling: false,
};

/** The percentage of a download: bytes received over the content length, at most 100; 0 without a length. */
export function downloadPercent(downloaded: number, contentLength: number | null): number {
  if (!contentLength || contentLength <= 0) return 0;
  return Math.min(100, (downloaded / contentLength) * 100);
}

export const useUpdate = create<UpdateState>()(
  persist(
    (set, get) => {
      const onDownloadEvent = (e: DownloadEvent) => {
        if (e.event === "Started") {
          set({ contentLength: e.data.contentLength ?? null });
        } else if (e.event === "Progress") {
          const downloaded = get().downloaded + e.data.chunkLength;
          set({ downloaded, downloadProgress: downloadPercent(downloaded, get().contentLength) });
        }
      };
      const startDownload = (extra: Partial<UpdateState> = {}) =>
        set({ phase: "downloading", downloadProgress: 0, downloaded: 0, contentLength: null, ...extra });

      // Downloads the kept update; off Windows it is installed in the same step.
      const fetchKept = async (update: FoundUpdate) => {
        if (env.isWindows()) {
          await env.updater.download(update, onDownloadEvent);
          keptInstalled = false;
          set({ phase: "downloaded", downloadProgress: 100 });
        } else {
          await env.updater.downloadAndInstall(update, onDownloadEvent);
          keptInstalled = true;
          set({ phase: "ready", downloadProgress: 100 });
        }
      };

      return {
        ...INITIAL,
        autoCheckEnabled: true,
        autoDownloadEnabled: true,
        lastChecked: null,

        checkForUpdate: async () => {
          if (!env.inApp()) return;
          if (["checking", "downloading", "downloaded", "installing", "ready"].includes(get().phase)) return;
          set({ phase: "checking", error: null });
          try {
            const update = await env.updater.check();
            if (update) {
              kept = update;
              keptInstalled = false;
              let supported = true;
              try {
                supported = await env.selfSupported();
              } catch {
                supported = true;
              }
              set({
                phase: "available",
                availableVersion: update.version,
                releaseNotes: update.body,
                releaseDate: update.date,
                lastChecked: Date.now(),
                manualOnly: !supported,
              });
              if (supported && get().autoDownloadEnabled) void get().backgroundDownload();
            } else {
              kept = null;
              set({ phase: "idle", availableVersion: null, releaseNotes: null, releaseDate: null, lastChecked: Date.now(), manualOnly: false });
            }
          } catch (error) {
            reportError("Update check failed", error, { toast: false });
            set({ phase: "idle", lastChecked: Date.now() });
          }
        },

        backgroundDownload: async () => {
          const update = kept;
          if (!update || get().manualOnly) return;
          if (["downloading", "downloaded", "installing", "ready"].includes(get().phase)) return;
          startDownload();
          try {
            await fetchKept(update);
          } catch (error) {
            reportError("Background update download failed", error, { toast: false });
            set({ phase: "available", downloadProgress: 0 });
          }
        },

        downloadAndInstall: async () => {
          const update = kept;
          if (!update || get().manualOnly) return;
          startDownload();
          try {
            await env.updater.downloadAndInstall(update, onDownloadEvent);
            keptInstalled = true;
            set({ phase: "ready", downloadProgress: 100 });
          } catch (error) {
            set({ phase: "error", error: errorMessage(error, "Update download failed") });
          }
        },

        installAndRestart: async () => {
          if (!kept || get().manualOnly) return;
          if (["checking", "downloading", "installing"].includes(get().phase)) return;
          try {
            let found: FoundUpdate | null = null;
            let checked = false;
            try {
              found = await env.updater.check();
              checked = true;
            } catch (error) {
              reportError("Re-check before install failed", error, { toast: false });
            }
            if (checked && found && found.version !== kept.version) {
              kept = found;
              keptInstalled = false;
              startDownload({ availableVersion: found.version, releaseNotes: found.body, releaseDate: found.date });
              await fetchKept(found);
            }
            try {
              await env.saveWindowPlacement();
            } catch (error) {
              reportError("Failed to save window placement before update", error, { toast: false });
            }
            if (!keptInstalled && kept) {
              set({ phase: "installing" });
              await env.updater.install(kept);
              keptInstalled = true;
            }
            set({ phase: "ready" });
            await env.updater.relaunch();
          } catch (error) {
            set({ phase: "error", error: errorMessage(error, "Update install failed") });
          }
        },

        restartApp: async () => {
          if (kept && !get().manualOnly) {
            await get().installAndRestart();
            return;
          }
          try {
            await env.updater.relaunch();
          } catch (error) {
            reportError("Restart failed", error);
          }
        },

        openPrompt: () => set({ promptOpen: true }),
        dismissPrompt: () => set({ promptOpen: false, dismissedVersion: get().availableVersion }),
        setAutoCheck: (on) => {
          set({ autoCheckEnabled: on });
          if (on) get().startPeriodicChecks();
          else get().stopPeriodicChecks();
        },
        setAutoDownload: (on) => {
          set({ autoDownloadEnabled: on });
          if (on && get().phase === "available") void get().backgroundDownload();
        },
        clearError: () => set({ phase: "idle", error: null }),

        startPeriodicChecks: () => {
          get().stopPeriodicChecks();
          if (!get().autoCheckEnabled) return;
          firstCheck = setTimeout(() => void get().checkForUpdate(), FIRST_CHECK_DELAY_MS);
          checkTimer = setInterval(() => {
            if (get().autoCheckEnabled) void get().checkForUpdate();
          }, CHECK_INTERVAL_MS);
        },
        stopPeriodicChecks: () => {
          if (firstCheck !== undefined) clearTimeout(firstCheck);
          if (checkTimer !== undefined) clearInterval(checkTimer);
          firstCheck = undefined;
          checkTimer = undefined;
        },
        reset: () => {
          kept = null;
          keptInstalled = false;
          set({ ...INITIAL });
        },
      };
    },
    persistedRecord<UpdateState, "vostrelle-update">("vostrelle-update"),
  ),
);

export interface PromptConditions {
  windowVisibleAndFocused: boolean;
  launchActive: boolean;
  otherDialogOpen: boolean;
}

/** Whether the update prompt should open by itself now. */
export function shouldAutoOpenPrompt(state: UpdateState, conditions: PromptConditions): boolean {
  return (
    !state.promptOpen &&
    !state.promptInstalling &&
    (state.phase === "downloaded" || state.phase === "ready") &&
    state.availableVersion !== null &&
    state.availableVersion !== state.dismissedVersion &&
    conditions.windowVisibleAndFocused &&
    !conditions.launchActive &&
    !conditions.otherDialogOpen
  );
}
