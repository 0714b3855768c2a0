import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent, FoundUpdate, Updater } from "../lib/plugins";
import { setUpdateEnvironment, shouldAutoOpenPrompt, useUpdate, type UpdateState } from "./update";

const found = (version: string): FoundUpdate => ({ version, date: "2026-12-01", body: `Notes for ${version}`, rid: 1 });

function fakeUpdater(overrides: Partial<Updater> = {}): Updater & { log: string[] } {
  const log: string[] = [];
  return {
    log,
    check: vi.fn(async () => found("1.2.0")),
    download: vi.fn(async () => void log.push("download")),
    install: vi.fn(async () => void log.push("install")),
    downloadAndInstall: vi.fn(async () => void log.push("downloadAndInstall")),
    relaunch: vi.fn(async () => void log.push("relaunch")),
    ...overrides,
  };
}

function environment(updater: Updater, extra: { supported?: boolean; windows?: boolean } = {}) {
  setUpdateEnvironment({
    updater,
    inApp: () => true,
    selfSupported: async () => extra.supported ?? true,
    isWindows: () => extra.windows ?? false,
    saveWindowPlacement: async () => null,
  });
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  useUpdate.getState().reset();
  useUpdate.setState({ autoCheckEnabled: true, autoDownloadEnabled: true, lastChecked: null });
});
afterEach(() => setUpdateEnvironment({}));

describe("update check", () => {
  it("finds an update and downloads and installs it in the background", async () => {
    const updater = fakeUpdater();
    environment(updater);
    await useUpdate.getState().checkForUpdate();
    await vi.waitFor(() => expect(useUpdate.getState().phase).toBe("ready"));
    expect(useUpdate.getState()).toMatchObject({ availableVersion: "1.2.0", releaseNotes: "Notes for 1.2.0", downloadProgress: 100, manualOnly: false });
    expect(useUpdate.getState().lastChecked).not.toBeNull();
    expect(updater.log).toEqual(["downloadAndInstall"]);
  });

  it("on Windows downloads only and waits in downloaded", async () => {
    const updater = fakeUpdater();
    environment(updater, { windows: true });
    await useUpdate.getState().checkForUpdate();
    await vi.waitFor(() => expect(useUpdate.getState().phase).toBe("downloaded"));
    expect(updater.log).toEqual(["download"]);
  });

  it("an installation that cannot update itself offers the website and downloads nothing", async () => {
    const updater = fakeUpdater();
    environment(updater, { supported: false });
    await useUpdate.getState().checkForUpdate();
    useUpdate.getState().setAutoDownload(true);
    await useUpdate.getState().downloadAndInstall();
    expect(useUpdate.getState()).toMatchObject({ phase: "available", manualOnly: true });
    expect(updater.log).toEqual([]);
  });

  it("does nothing while an update is ready, and a failed check goes back to idle quietly", async () => {
    const updater = fakeUpdater({ check: vi.fn(async () => Promise.reject(new Error("offline"))) });
    environment(updater);
    useUpdate.setState({ phase: "ready" });
    await useUpdate.getState().checkForUpdate();
    expect(updater.check).not.toHaveBeenCalled();

    useUpdate.setState({ phase: "idle" });
    await useUpdate.getState().checkForUpdate();
    expect(useUpdate.getState()).toMatchObject({ phase: "idle", error: null });
    expect(useUpdate.getState().lastChecked).not.toBeNull();
  });

  it("a failed background download goes back to available at 0", async () => {
    environment(fakeUpdater({ downloadAndInstall: vi.fn(async () => Promise.reject(new Error("disk full"))) }));
    await useUpdate.getState().checkForUpdate();
    await vi.waitFor(() => expect(useUpdate.getState().phase).toBe("available"));
    expect(useUpdate.getState().downloadProgress).toBe(0);
  });
});

describe("download progress", () => {
  it("content length 200 with chunks of 50, 50 and 150 reads 25, 50 and 100 percent", async () => {
    const seen: number[] = [];
    const updater = fakeUpdater({
      downloadAndInstall: vi.fn(async (_u: FoundUpdate, onEvent: (e: DownloadEvent) => void) => {
        onEvent({ event: "Started", data: { contentLength: 200 } });
        for (const chunkLength of [50, 50, 150]) {
          onEvent({ event: "Progress", data: { chunkLength } });
          seen.push(useUpdate.getState().downloadProgress);
        }
      }),
    });
    environment(updater);
    useUpdate.setState({ autoDownloadEnabled: false });
    await useUpdate.getState().checkForUpdate();
    await useUpdate.getState().downloadAndInstall();
    expect(seen).toEqual([25, 50, 100]);
    expect(useUpdate.getState()).toMatchObject({ phase: "ready", downloaded: 250 });
  });
});

describe("install and restart", () => {
  it("re-checks, installs a downloaded package, then relaunches", async () => {
    const updater = fakeUpdater();
    environment(updater, { windows: true });
    await useUpdate.getState().checkForUpdate();
    await vi.waitFor(() => expect(useUpdate.getState().phase).toBe("downloaded"));
    await useUpdate.getState().installAndRestart();
    expect(updater.log).toEqual(["download", "install", "relaunch"]);
    expect(useUpdate.getState().phase).toBe("ready");
  });

  it("a newer version found on the re-check replaces the kept one", async () => {
    const check = vi.fn().mockResolvedValueOnce(found("1.2.0")).mockResolvedValueOnce(found("1.2.1"));
    const updater = fakeUpdater({ check });
    environment(updater);
    useUpdate.setState({ autoDownloadEnabled: false });
    await useUpdate.getState().checkForUpdate();
    await useUpdate.getState().installAndRestart();
    expect(useUpdate.getState().availableVersion).toBe("1.2.1");
    expect(updater.log).toEqual(["downloadAndInstall", "relaunch"]);
  });

  it("\"Restart Now\" without a kept update relaunches without installing", async () => {
    const updater = fakeUpdater();
    environment(updater);
    await useUpdate.getState().restartApp();
    expect(updater.log).toEqual(["relaunch"]);
  });

  it("a failing install ends in error with its message", async () => {
    environment(fakeUpdater({ install: vi.fn(async () => Promise.reject(new Error("signature mismatch"))) }), { windows: true });
    await useUpdate.getState().checkForUpdate();
    await vi.waitFor(() => expect(useUpdate.getState().phase).toBe("downloaded"));
    await useUpdate.getState().installAndRestart();
    expect(useUpdate.getState()).toMatchObject({ phase: "error", error: "signature mismatch" });
  });
});

describe("update prompt opening by itself", () => {
  const calm = { windowVisibleAndFocused: true, launchActive: false, otherDialogOpen: false };
  const state = (extra: Partial<UpdateState>) => ({ ...useUpdate.getState(), phase: "ready" as const, availableVersion: "1.2.0", ...extra });

  it("opens for a ready update, and not while a launch runs, the window is away or a dialog is open", () => {
    expect(shouldAutoOpenPrompt(state({}), calm)).toBe(true);
    expect(shouldAutoOpenPrompt(state({}), { ...calm, launchActive: true })).toBe(false);
    expect(shouldAutoOpenPrompt(state({}), { ...calm, windowVisibleAndFocused: false })).toBe(false);
    expect(shouldAutoOpenPrompt(state({}), { ...calm, otherDialogOpen: true })).toBe(false);
    expect(shouldAutoOpenPrompt(state({ phase: "available" }), calm)).toBe(false);
  });

  it("a prompt put off for 1.2.0 stays closed for 1.2.0 and opens again for 1.2.1", () => {
    useUpdate.setState({ phase: "ready", availableVersion: "1.2.0", promptOpen: true });
    useUpdate.getState().dismissPrompt();
    expect(useUpdate.getState()).toMatchObject({ promptOpen: false, dismissedVersion: "1.2.0" });
    expect(shouldAutoOpenPrompt(useUpdate.getState(), calm)).toBe(false);
    useUpdate.setState({ availableVersion: "1.2.1" });
    expect(shouldAutoOpenPrompt(useUpdate.getState(), calm)).toBe(true);
  });
});

describe("persisted update settings", () => {
  it("stores only the three persisted fields", () => {
    useUpdate.getState().setAutoDownload(false);
    const stored = JSON.parse(localStorage.getItem("vostrelle-update") ?? "{}") as { state: object; version: number };
    expect(stored.version).toBe(0);
    expect(Object.keys(stored.state).sort()).toEqual(["autoCheckEnabled", "autoDownloadEnabled", "lastChecked"]);
  });
});
