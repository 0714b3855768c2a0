import { invoke, isInApp, listen } from "./bridge";

// The framework's plug-in commands the main window uses, called under their command keys.

export const WEBSITE_URL = "https://vostrelle.com";
export const ACCOUNT_URL = `${WEBSITE_URL}/dashboard/profile`;

/** Opens an address in the user's browser. */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url, with: null });
}

/** Asks for one folder through the system's file dialog; null when the user cancels. */
export async function pickFolder(title: string): Promise<string | null> {
  const picked = await invoke<string | string[] | null>("plugin:dialog|open", { options: { title, multiple: false, directory: true } });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return typeof picked === "string" && picked !== "" ? picked : null;
}

/** The application's version from its application plug-in; the built UI's own version when not answered. */
export async function appVersion(): Promise<string> {
  try {
    const version = await invoke<unknown>("plugin:app|version");
    if (typeof version === "string" && version !== "") return version;
  } catch {
    // An older backend without the plug-in command: the UI ships with the application.
  }
  return import.meta.env.VITE_APP_VERSION ?? "0.0.0";
}

/** Ends the application the way the tray's Quit does (remote requests stop, calls under way finish first). */
export async function quitApp(): Promise<void> {
  await invoke("plugin:process|exit", { code: 0 });
}

/** Ctrl+Q, the desktop's usual quit keys, with no other modifier. */
export function isQuitShortcut(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">): boolean {
  return e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey && e.key.toLowerCase() === "q";
}

export interface FoundUpdate {
  version: string;
  date: string | null;
  body: string | null;
  rid: number;
}

export type DownloadEvent = { event: "Started"; data: { contentLength?: number | null } } | { event: "Progress"; data: { chunkLength: number } } | { event: "Finished" };

/** The self-update plug-in as the update holder sees it; tests hand the holder a fake. */
export interface Updater {
  check(): Promise<FoundUpdate | null>;
  download(update: FoundUpdate, onEvent: (e: DownloadEvent) => void): Promise<void>;
  install(update: FoundUpdate): Promise<void>;
  downloadAndInstall(update: FoundUpdate, onEvent: (e: DownloadEvent) => void): Promise<void>;
  relaunch(): Promise<void>;
}

// Download progress reaches the page as events named after the update's handle.
function withProgress(update: FoundUpdate, onEvent: (e: DownloadEvent) => void, work: () => Promise<unknown>): Promise<void> {
  const stop = listen<DownloadEvent>(`plugin:updater:download-${update.rid}`, (e) => onEvent(e.payload));
  return work().then(
    () => stop(),
    (error: unknown) => {
      stop();
      throw error;
    },
  );
}

export const frameworkUpdater: Updater = {
  async check() {
    const found = await invoke<FoundUpdate | null>("plugin:updater|check");
    return found ?? null;
  },
  download: (update, onEvent) => withProgress(update, onEvent, () => invoke("plugin:updater|download", { rid: update.rid })),
  install: async (update) => {
    await invoke("plugin:updater|install", { rid: update.rid });
  },
  downloadAndInstall: (update, onEvent) =>
    withProgress(update, onEvent, () => invoke("plugin:updater|download_and_install", { rid: update.rid })),
  relaunch: async () => {
    await invoke("plugin:process|restart");
  },
};

export { isInApp };
