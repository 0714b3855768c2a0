import { lazy, Suspense, useEffect } from "react";
import { commands, events } from "../bindings";
import { ErrorBoundary } from "../components/ErrorBoundary";
import { SignInScreen } from "../components/SignInScreen";
import { StatusLine } from "../components/StatusLine";
import { Spinner } from "../components/ui/basic";
import { reportError } from "../lib/errors";
import { notify, useNotifications } from "../lib/notifications";
import { isQuitShortcut, quitApp } from "../lib/plugins";
import { useAccount } from "../stores/account";
import { pullProjects, resetDataStores, useDrafts, useInstallations, useProjects, watchLaunchedSessions, watchLeftOutPackages, watchPublishedRenewals, watchRunsElsewhere } from "../stores/data";
import { forgetImages } from "../lib/projectImages";
import { useScope, useSettings, useSync } from "../stores/shell";
import { useUpdate } from "../stores/update";

// The signed-in application (its views, dialogs and menus) is loaded once the
// account is known to be signed in: the sign-in screen never carries it.
const Shell = lazy(() => import("../components/Shell").then((m) => ({ default: m.Shell })));

export const FOCUS_RESCAN_MIN_MS = 15_000;
/**
 * How often the shown window reads the personal projects again: the assistant creates, renames
 * and deletes them through the remote API, and no event says so.
 */
export const PROJECTS_REFRESH_MS = 3_000;
const RECOVERY_DESCRIPTION =
  "Your database couldn't be upgraded from a much older version and was rebuilt from scratch. Personal projects sync back automatically once you sign in; a backup of the old database was kept in ~/.vostrelle.";

let lastScan = 0;
/** Rescans the Houdini installations unless the last scan is recent. */
export function rescanOnFocus(now = Date.now()): boolean {
  if (now - lastScan < FOCUS_RESCAN_MIN_MS) return false;
  lastScan = now;
  void useInstallations.getState().load();
  return true;
}

function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

/** What becoming signed in starts; returns what stops it again. */
export function startSignedIn(): () => void {
  const account = useAccount.getState();
  account.startSessionRefresh();
  lastScan = Date.now();
  void useInstallations.getState().load();
  void account.fetchProfile();
  void account.fetchLibrary();
  void useScope.getState().loadOrganizations();
  void pullProjects();
  void useDrafts.getState().load();
  void useSettings.getState().readPlatformSettings();
  const update = useUpdate.getState();
  if (update.autoCheckEnabled) update.startPeriodicChecks();

  const stops = [
    watchLeftOutPackages(),
    watchPublishedRenewals(),
    watchRunsElsewhere(),
    events.listen("quarn-cache-reconciled-event", (e) => {
      const count = e.payload.teamProjectsReset;
      if (count <= 0) return;
      notify.info("Package cache was rebuilt", {
        description: `Detected a deleted QUARN cache — ${plural(count, "team project", "team projects")} will reinstall on next use.`,
      });
      void pullProjects();
    }),
    events.listen("check-for-updates-event", () => void useUpdate.getState().checkForUpdate()),
    watchLaunchedSessions(),
  ];
  const refreshProjects = () => {
    if (document.visibilityState === "visible") void useProjects.getState().refresh();
  };
  const projectsTimer = setInterval(refreshProjects, PROJECTS_REFRESH_MS);
  const onFocus = () => {
    rescanOnFocus();
    refreshProjects();
  };
  try {
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", refreshProjects);
  } catch (error) {
    reportError("Houdini install rescan on focus unavailable", error, { toast: false });
  }
  return () => {
    // What the status line says is about the account left behind: the sign-in screen starts clean.
    useNotifications.getState().dismiss();
    clearInterval(projectsTimer);
    document.removeEventListener("visibilitychange", refreshProjects);
    window.removeEventListener("focus", onFocus);
    for (const stop of stops) stop();
    useAccount.getState().stopSessionRefresh();
    useUpdate.getState().stopPeriodicChecks();
  };
}

/** Puts every holder of the main window back to its start after sign-out. */
function resetAfterSignOut(): void {
  useScope.getState().reset();
  useSync.getState().reset();
  resetDataStores();
  forgetImages();
}

export function MainPage() {
  const loading = useAccount((s) => s.loading);
  const signedIn = useAccount((s) => s.signedIn);

  useEffect(() => {
    const noMenu = (e: MouseEvent) => e.preventDefault();
    document.addEventListener("contextmenu", noMenu);
    // Where no tray host shows the tray's Quit, the window offers it too.
    const quitKeys = (e: KeyboardEvent) => {
      if (!isQuitShortcut(e)) return;
      e.preventDefault();
      quitApp().catch((error: unknown) => reportError("Failed to quit", error));
    };
    document.addEventListener("keydown", quitKeys);
    void useSettings.getState().restoreMinimizeToTray();
    useAccount
      .getState()
      .startupCheck()
      .catch((error: unknown) => {
        reportError("App initialization failed", error);
        useAccount.setState({ loading: false });
      });
    commands
      .takeRecoveryNotice()
      .then((notice) => {
        if (notice) notify.warning("Local data was reset", { description: RECOVERY_DESCRIPTION });
      })
      .catch(() => {});
    const stopRestart = events.listen("restart-requested-event", () => void useUpdate.getState().restartApp());
    return () => {
      document.removeEventListener("contextmenu", noMenu);
      document.removeEventListener("keydown", quitKeys);
      stopRestart();
    };
  }, []);

  useEffect(() => {
    if (loading) return;
    if (!signedIn) {
      resetAfterSignOut();
      return;
    }
    return startSignedIn();
  }, [loading, signedIn]);

  const initializing = (
    <div data-page="main" className="flex h-full flex-col">
      <main className="flex flex-1 items-center justify-center text-sm text-zinc-300">
        <Spinner label="Initializing Vostrelle Desktop..." />
      </main>
    </div>
  );
  if (loading) return initializing;
  if (!signedIn) {
    return (
      <div data-page="main" className="flex h-full flex-col">
        <SignInScreen />
        <StatusLine />
      </div>
    );
  }
  return (
    <Suspense fallback={initializing}>
      <div data-page="main" className="flex h-full flex-col">
        <ErrorBoundary>
          <Shell />
        </ErrorBoundary>
      </div>
    </Suspense>
  );
}

