import { useEffect, useRef, useState } from "react";
import { useNotifications, type Notification, type NotificationType } from "../lib/notifications";
import { WEBSITE_URL, appVersion, openUrl } from "../lib/plugins";
import { progressLine } from "../lib/progress";
import { relativeTime } from "../lib/relativeTime";
import { projectName } from "../stores/data";
import { useProgress, useScope, useSync } from "../stores/shell";
import { transferText, useTransfers } from "../stores/transfers";
import { useUpdate } from "../stores/update";
import { Spinner } from "./ui/basic";

const TONE: Record<NotificationType, string> = {
  success: "text-emerald-400",
  info: "text-sky-400",
  warning: "text-amber-400",
  error: "text-rose-400",
};

const LINK = "rounded px-1.5 py-0.5 text-zinc-200 hover:bg-white/10 focus-visible:outline-2 focus-visible:outline-indigo-400";

let versionRead: Promise<string> | null = null;
/** The application's version, read once per page. */
export function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    versionRead ??= appVersion();
    let live = true;
    void versionRead.then((v) => live && setVersion(v));
    return () => {
      live = false;
    };
  }, []);
  return version;
}

function AppVersion() {
  const version = useAppVersion();
  return version ? <span className="shrink-0 text-zinc-400">v{version}</span> : null;
}

function UpdateState({ onRefresh, onOpenUpdates }: { onRefresh: () => unknown; onOpenUpdates: () => void }) {
  const update = useUpdate();
  const [refreshing, setRefreshing] = useState(false);
  const syncing = useSync((s) => s.syncing);
  const lastSync = useSync((s) => s.lastSync);
  const organization = useScope((s) => s.scope.kind === "organization");
  switch (update.phase) {
    case "checking":
      return <Spinner label="Checking..." />;
    case "available":
      return update.manualOnly ? (
        <button type="button" className={LINK} title="Get the latest version" onClick={() => void openUrl(WEBSITE_URL).catch(() => {})}>
          Update v{update.availableVersion}
        </button>
      ) : (
        <button type="button" className={LINK} title="Download update" onClick={() => void update.downloadAndInstall()}>
          Update v{update.availableVersion}
        </button>
      );
    case "downloading":
      return <span>Updating {Math.floor(update.downloadProgress)}%</span>;
    case "installing":
      return <span>Installing...</span>;
    case "downloaded":
    case "ready":
      return (
        <button
          type="button"
          className={LINK}
          title={update.availableVersion ? `Version ${update.availableVersion} is ready — restart to install` : "An update is ready to install"}
          onClick={update.openPrompt}
        >
          Update ready
        </button>
      );
    case "error":
      return (
        <button type="button" className={`${LINK} text-rose-300`} title="Update failed — check Settings > Updates" onClick={onOpenUpdates}>
          Update failed
        </button>
      );
    default:
      if (refreshing) return <Spinner label="Refreshing..." />;
      if (syncing) return <Spinner label="Syncing..." />;
      return (
        <span className="flex items-center gap-1">
          {organization && lastSync !== null ? <span>Synced {relativeTime(lastSync)}</span> : null}
          <button type="button" className={LINK} title="Refresh all data & check for updates" aria-label="Refresh all data & check for updates" onClick={() => {
              setRefreshing(true);
              void Promise.resolve(onRefresh()).finally(() => setRefreshing(false));
            }}
          >
            ↻
          </button>
        </span>
      );
  }
}

/**
 * Keeps the notification's display time stopped while it cannot be read: the running work's line
 * covers it, or the pointer rests on it. Once it shows again its full time starts, so a notification
 * raised as a launch ends ("Bravo launched") is seen for all of it after the last step's line goes.
 */
function useTimeWhileShown(current: Notification | null, covered: boolean, hovered: boolean): void {
  // The notification whose time is held, if any.
  const held = useRef<number | null>(null);
  useEffect(() => {
    if (!current) {
      held.current = null;
      return;
    }
    const hold = covered || hovered;
    if (hold && held.current !== current.id) useNotifications.getState().pause();
    else if (!hold && held.current === current.id) useNotifications.getState().resume();
    held.current = hold ? current.id : null;
  }, [current, covered, hovered]);
}

/** The window's bottom line: the version, the running work or the current notification, the update state. */
export function StatusLine({ onRefresh, onOpenUpdates }: { onRefresh?: () => unknown; onOpenUpdates?: () => void } = {}) {
  const current = useNotifications((s) => s.current);
  const { dismiss } = useNotifications.getState();
  const progress = useProgress((s) => s.preparation ?? s.launch);
  const transfer = useTransfers((s) => Object.values(s.jobs)[0] ?? null);
  const [hovered, setHovered] = useState(false);
  useTimeWhileShown(current, progress !== null || transfer !== null, hovered);
  const shell = onRefresh !== undefined;
  return (
    <footer className="flex h-8 shrink-0 items-center gap-3 border-t border-white/10 bg-black/40 px-3 text-xs text-zinc-400">
      {shell ? <AppVersion /> : null}
      <span role="status" aria-live="polite" className="flex min-w-0 flex-1 items-center gap-3" onMouseEnter={() => setHovered(true)} onMouseLeave={() => setHovered(false)}>
        {progress ? (
          <span className="min-w-0 truncate text-zinc-200" data-testid="progress-line">
            {progressLine(projectName(progress.projectId), progress)}
          </span>
        ) : transfer ? (
          <span className="min-w-0 truncate text-zinc-200" data-testid="transfer-line">
            {transferText(transfer)}
          </span>
        ) : current ? (
          <>
            <span className={`min-w-0 shrink truncate font-medium ${TONE[current.type]}`} title={current.description} data-notification-type={current.type}>
              {current.message}
            </span>
            {current.description ? <span className="min-w-0 flex-1 truncate text-zinc-400">{current.description}</span> : null}
            <span className="ml-auto flex shrink-0 items-center gap-2">
              {current.action ? (
                <button
                  type="button"
                  className="rounded px-2 py-0.5 text-zinc-200 hover:bg-white/10"
                  onClick={() => {
                    current.action?.onClick();
                    dismiss();
                  }}
                >
                  {current.action.label}
                </button>
              ) : null}
              <button type="button" aria-label="Dismiss" className="rounded px-1.5 text-zinc-400 hover:bg-white/10" onClick={dismiss}>
                ×
              </button>
            </span>
          </>
        ) : null}
      </span>
      {shell ? (
        <span className="shrink-0">
          <UpdateState onRefresh={onRefresh} onOpenUpdates={onOpenUpdates ?? (() => {})} />
        </span>
      ) : null}
    </footer>
  );
}
