import * as DialogPrimitive from "@radix-ui/react-dialog";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { commands, type RemoteApiConfig } from "../bindings";
import { errorMessage, reportError } from "../lib/errors";
import { notify } from "../lib/notifications";
import { ACCOUNT_URL, WEBSITE_URL, openUrl, pickFolder } from "../lib/plugins";
import { displayName, useAccount } from "../stores/account";
import { useInstallations } from "../stores/data";
import { useSettings, type SettingKey } from "../stores/shell";
import { useUpdate } from "../stores/update";
import { Avatar } from "./Avatar";
import { LogOutConfirm } from "./LogOutConfirm";
import { useAppVersion } from "./StatusLine";
import { Button, Confirm, ProgressBar, Spinner, Switch } from "./ui";

const SECTIONS = ["General", "Account", "Houdini", "Notifications", "Privacy & Security", "Updates"] as const;
type SectionName = (typeof SECTIONS)[number];

// A refused change goes back and says why beside its switch: the status line under the dialog's
// overlay cannot be read while the dialog is open.
function SettingSwitch({ setting, label, description }: { setting: SettingKey; label: string; description?: string }) {
  const checked = useSettings((s) => s[setting]);
  const refused = useSettings((s) => s.refused[setting]);
  return (
    <div>
      <Switch checked={checked} onChange={() => void useSettings.getState().toggle(setting)} label={label} description={description} />
      {refused ? (
        <p role="alert" className="-mt-1 pb-2 text-xs text-rose-300" data-testid="setting-refused" data-setting={setting}>
          {refused}
        </p>
      ) : null}
    </div>
  );
}

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="rounded-lg border border-white/10 bg-black/20 p-3">
      <h3 className="mb-1 text-xs font-semibold uppercase tracking-wide text-zinc-400">{title}</h3>
      {children}
    </div>
  );
}

function General() {
  const interval = useSettings((s) => s.syncIntervalSeconds);
  return (
    <Card title="General">
      <SettingSwitch setting="launchOnStartup" label="Launch at login" description="Start Vostrelle when you log in to this computer" />
      <SettingSwitch setting="minimizeToTray" label="Minimize to tray" description="Closing the window keeps Vostrelle running in the tray" />
      <div className="flex items-center justify-between gap-4 py-2">
        <label htmlFor="sync-interval" className="text-sm">
          Background sync interval
        </label>
        <select
          id="sync-interval"
          value={interval}
          onChange={(e) => useSettings.getState().setSyncInterval(Number(e.target.value))}
          className="rounded-md border border-white/10 bg-zinc-800 px-2 py-1 text-xs"
        >
          {[30, 60, 300, 900].map((s) => (
            <option key={s} value={s}>
              {s < 60 ? `${s} seconds` : `${s / 60} minute${s === 60 ? "" : "s"}`}
            </option>
          ))}
        </select>
      </div>
    </Card>
  );
}

function Account() {
  const profile = useAccount((s) => s.profile);
  const [confirm, setConfirm] = useState(false);
  return (
    <Card title="Profile">
      <div className="flex items-center gap-3 py-2">
        <Avatar id={profile?.id ?? "unknown"} kind="account" pictureUrl={profile?.avatarUrl} size={40} />
        <div className="min-w-0">
          <p className="truncate text-sm font-medium">{displayName(profile)}</p>
          <p className="truncate text-xs text-zinc-400">{profile?.email}</p>
        </div>
      </div>
      <div className="mt-2 flex gap-2">
        <Button onClick={() => void openUrl(ACCOUNT_URL).catch((e: unknown) => reportError("Failed to open account page", e))}>Manage account</Button>
        <Button variant="ghost" className="text-rose-300" onClick={() => setConfirm(true)}>
          Log out
        </Button>
      </div>
      <LogOutConfirm open={confirm} onClose={() => setConfirm(false)} />
    </Card>
  );
}

/**
 * How many builds a search path holds: the found installations at or below it, and the one the
 * path leads to itself (`reached`, the installation its check found, through a link such as
 * "hfs20.5" included). A build counts once, by the canonical path discovery lists it under.
 */
export function installsIn(path: string, installations: readonly { path: string }[], reached: string | null = null): number {
  const base = path.replace(/\/+$/, "");
  const builds = new Set(installations.filter((i) => i.path === base || i.path.startsWith(`${base}/`)).map((i) => i.path));
  if (reached !== null && installations.some((i) => i.path === reached)) builds.add(reached);
  return builds.size;
}

// Whether a search path is there at all, and the installation it leads to: the check of one
// installation folder tells a path that does not resolve from one that is simply no Houdini.
function useFolderState(path: string): { exists: boolean; reached: string | null } | null {
  const [state, setState] = useState<{ exists: boolean; reached: string | null } | null>(null);
  useEffect(() => {
    let live = true;
    commands.validateHoudiniInstallation({ path }).then(
      // A reply without a record still says the folder is there.
      (found: { path: string } | null) => live && setState({ exists: true, reached: found ? found.path : null }),
      (e: unknown) => live && setState({ exists: !/does not exist|must be absolute/i.test(errorMessage(e)), reached: null }),
    );
    return () => {
      live = false;
    };
  }, [path]);
  return state;
}

function SearchPathState({ path }: { path: string }) {
  const folder = useFolderState(path);
  const installations = useInstallations((s) => s.data);
  if (folder === null || installations === null) return <span className="text-zinc-400">Checking…</span>;
  if (!folder.exists) return <span className="text-amber-300">Folder not found</span>;
  const count = installsIn(path, installations, folder.reached);
  return <span className={count ? "text-zinc-300" : "text-zinc-400"}>{count === 0 ? "No Houdini found here" : `${count} ${count === 1 ? "installation" : "installations"}`}</span>;
}

function Houdini() {
  const [paths, setPaths] = useState<string[] | null>(null);
  const [draft, setDraft] = useState("");
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    commands.getHoudiniSearchPaths().then(setPaths, (e: unknown) => setError(errorMessage(e)));
  }, []);
  const save = async (next: string[]) => {
    const previous = paths;
    setPaths(next);
    try {
      setPaths(await commands.setHoudiniSearchPaths({ paths: next }));
      setError(null);
      // The installations found depend on the search paths: the Installed view and the project
      // cards show the new ones without waiting for a refresh.
      void useInstallations.getState().load();
    } catch (e) {
      setPaths(previous);
      reportError("Failed to save Houdini search paths", e);
    }
  };
  return (
    <>
      <Card title="Search paths">
        <p className="mb-2 text-xs text-zinc-400">Extra folders searched for Houdini installations, in order.</p>
        {error ? <p className="text-xs text-rose-300">{error}</p> : null}
        {paths === null && !error ? <Spinner label="Loading…" /> : null}
        <ul className="space-y-1">
          {(paths ?? []).map((p, i) => (
            <li key={p} className="flex items-center gap-1 rounded bg-white/5 px-2 py-1 text-xs">
              <span className="min-w-0 flex-1">
                <span className="block truncate font-mono" title={p}>
                  {p}
                </span>
                <span className="block" data-testid="search-path-state">
                  <SearchPathState path={p} />
                </span>
              </span>
              <Button variant="ghost" aria-label={`Move ${p} up`} disabled={i === 0} onClick={() => void save(swap(paths ?? [], i, i - 1))}>
                ↑
              </Button>
              <Button variant="ghost" aria-label={`Remove ${p}`} onClick={() => void save((paths ?? []).filter((x) => x !== p))}>
                ×
              </Button>
            </li>
          ))}
        </ul>
        <form
          className="mt-2 flex gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            if (draft.trim() === "") return;
            void save([...(paths ?? []), draft.trim()]);
            setDraft("");
          }}
        >
          <input
            aria-label="Folder to add"
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            placeholder="/opt/hfs20.5"
            className="h-8 min-w-0 flex-1 rounded-md border border-white/10 bg-black/30 px-2 font-mono text-xs"
          />
          <Button
            title="Choose a folder to search for Houdini"
            onClick={() =>
              void pickFolder("Add a Houdini search path").then(
                (folder) => {
                  if (folder !== null && !(paths ?? []).includes(folder)) void save([...(paths ?? []), folder]);
                },
                (e: unknown) => reportError("Failed to open the folder picker", e),
              )
            }
          >
            Browse…
          </Button>
          <Button type="submit">Add</Button>
        </form>
      </Card>
      <Card title="Sessions">
        <SettingSwitch setting="remoteSessionCompat" label="Remote session compatibility" description="Keep Houdini sessions usable over remote desktop" />
      </Card>
    </>
  );
}

function swap<T>(list: T[], a: number, b: number): T[] {
  const next = [...list];
  const first = next[a];
  const second = next[b];
  if (first === undefined || second === undefined) return list;
  next[a] = second;
  next[b] = first;
  return next;
}

function Notifications() {
  return (
    <Card title="Notifications">
      <SettingSwitch setting="packageNotifications" label="Package notifications" description="New versions and finished package scripts" />
      <SettingSwitch setting="systemNotifications" label="System notifications" description="Launches, crashes and updates" />
    </Card>
  );
}

function Privacy() {
  const [config, setConfig] = useState<RemoteApiConfig | null>(null);
  const [shown, setShown] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const detected = useSettings((s) => s.claudeCodeDetected);
  useEffect(() => {
    commands.getRemoteApiConfig().then(setConfig, (e: unknown) => reportError("Failed to read remote control settings", e, { toast: false }));
  }, []);
  const toggleApi = async () => {
    if (!config) return;
    const previous = config;
    setConfig({ ...config, enabled: !config.enabled });
    try {
      await commands.setRemoteApiEnabled({ enabled: !previous.enabled });
      setConfig(await commands.getRemoteApiConfig());
    } catch (e) {
      setConfig(previous);
      reportError("Failed to change the remote control API", e);
    }
  };
  return (
    <>
      <Card title="Data">
        <SettingSwitch setting="analytics" label="Analytics" description="Share anonymous usage to improve Vostrelle" />
        <SettingSwitch setting="crashReports" label="Crash reports" description="Send a report when Vostrelle crashes" />
      </Card>
      <Card title="Remote control API">
        {config ? (
          <>
            <Switch
              checked={config.enabled}
              onChange={() => void toggleApi()}
              label="Remote control API"
              description={`Local tools reach Vostrelle on 127.0.0.1:${config.port}${config.enabled && !config.running ? " (port in use)" : ""}`}
            />
            <div className="mt-1 flex items-center gap-1">
              <code aria-label="Access token" className="min-w-0 flex-1 truncate rounded bg-black/40 px-2 py-1 font-mono text-xs">
                {shown ? config.token : "•".repeat(24)}
              </code>
              <Button variant="ghost" onClick={() => setShown(!shown)}>
                {shown ? "Hide" : "Show"}
              </Button>
              <Button
                variant="ghost"
                onClick={() =>
                  void navigator.clipboard
                    .writeText(config.token)
                    .then(() => notify.success("Token copied"))
                    .catch((e: unknown) => reportError("Failed to copy token", e))
                }
              >
                Copy
              </Button>
              <Button variant="ghost" onClick={() => setConfirm(true)}>
                Regenerate
              </Button>
            </div>
          </>
        ) : (
          <Spinner label="Loading…" />
        )}
        <Confirm
          open={confirm}
          title="Regenerate the access token?"
          body="Tools using the current token lose access until they get the new one."
          confirmLabel="Regenerate"
          onCancel={() => setConfirm(false)}
          onConfirm={() => {
            setConfirm(false);
            commands.regenerateRemoteApiToken().then(
              (token) => setConfig((c) => (c ? { ...c, token } : c)),
              (e: unknown) => reportError("Failed to regenerate token", e),
            );
          }}
        />
      </Card>
      <Card title="Assistant">
        <SettingSwitch
          setting="claudeMcpPlugin"
          label="Assistant plug-in"
          description={detected ? "Claude Code is installed on this computer" : "Claude Code was not found on this computer"}
        />
        <SettingSwitch setting="claudePluginsDiscovery" label="Plug-in discovery" description="Offer the assistant plug-ins that projects bring" />
      </Card>
    </>
  );
}

function Updates() {
  const update = useUpdate();
  const version = useAppVersion() ?? "0.0.0";
  const reported = useRef<string | null>(null);
  useEffect(() => {
    if (update.phase === "error" && update.error && reported.current !== update.error) {
      reported.current = update.error;
      reportError("App update failed", new Error(update.error), { description: update.error });
    }
    if (update.phase !== "error") reported.current = null;
  }, [update.phase, update.error]);
  const busy = ["checking", "downloading", "installing"].includes(update.phase);
  let body: ReactNode;
  switch (update.phase) {
    case "available":
      body = (
        <>
          <p className="text-sm">Version {update.availableVersion} available</p>
          {update.releaseNotes ? <p className="mt-1 whitespace-pre-wrap text-xs text-zinc-400">{update.releaseNotes}</p> : null}
          {update.manualOnly ? (
            <>
              <p className="mt-2 text-xs text-zinc-400">This install updates through your package manager. Get the latest version from the Vostrelle website.</p>
              <Button className="mt-2" onClick={() => void openUrl(WEBSITE_URL).catch(() => {})}>
                Get the latest version
              </Button>
            </>
          ) : (
            <Button variant="primary" className="mt-2" onClick={() => void update.downloadAndInstall()}>
              Download & Install
            </Button>
          )}
        </>
      );
      break;
    case "downloading":
      body = (
        <div className="space-y-1">
          <p className="text-sm">Downloading... {Math.floor(update.downloadProgress)}%</p>
          <ProgressBar percent={update.downloadProgress} label="Update download" />
        </div>
      );
      break;
    case "installing":
      body = <Spinner label="Installing update..." />;
      break;
    case "downloaded":
      body = (
        <>
          <p className="text-sm">Version {update.availableVersion} downloaded</p>
          <p className="text-xs text-zinc-400">Restart to install the update.</p>
          <Button variant="primary" className="mt-2" onClick={() => void update.installAndRestart()}>
            Restart & Install
          </Button>
        </>
      );
      break;
    case "ready":
      body = (
        <>
          <p className="text-sm">Update ready to install</p>
          <p className="text-xs text-zinc-400">
            Version {update.availableVersion} will be applied the next time you open the app, or restart now to use it immediately.
          </p>
          <Button variant="primary" className="mt-2" onClick={() => void update.restartApp()}>
            Restart Now
          </Button>
        </>
      );
      break;
    default:
      body = (
        <p className="text-xs text-zinc-400">
          {update.lastChecked ? `Last checked: ${new Date(update.lastChecked).toLocaleString()}` : "Never checked"}
        </p>
      );
  }
  return (
    <Card title="App Updates">
      <p className="text-xs text-zinc-400">Current version: {version}</p>
      <Switch checked={update.autoCheckEnabled} onChange={() => update.setAutoCheck(!update.autoCheckEnabled)} label="Automatic Update Checks" description="Check for updates when the app starts" />
      <Switch
        checked={update.autoDownloadEnabled}
        onChange={() => update.setAutoDownload(!update.autoDownloadEnabled)}
        label="Download Updates Automatically"
        description="Fetch updates in the background and install them when you quit"
      />
      <div className="mt-2 border-t border-white/10 pt-2">{body}</div>
      <Button className="mt-3" disabled={busy} onClick={() => void update.checkForUpdate()}>
        {update.phase === "checking" ? <Spinner label="Check for Updates" /> : "Check for Updates"}
      </Button>
    </Card>
  );
}

const CONTENT: Record<SectionName, () => ReactNode> = {
  General: () => <General />,
  Account: () => <Account />,
  Houdini: () => <Houdini />,
  Notifications: () => <Notifications />,
  "Privacy & Security": () => <Privacy />,
  Updates: () => <Updates />,
};

export function SettingsDialog({ open, onOpenChange, initialSection = "General" }: { open: boolean; onOpenChange: (open: boolean) => void; initialSection?: SectionName }) {
  const [section, setSection] = useState<SectionName>(initialSection);
  const phase = useUpdate((s) => s.phase);
  const dot = phase === "available" || phase === "downloaded" || phase === "ready";
  useEffect(() => {
    if (open) setSection(initialSection);
  }, [open, initialSection]);
  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/60" />
        <DialogPrimitive.Content className="fixed inset-3 z-50 flex flex-col overflow-hidden rounded-lg border border-white/10 bg-zinc-900 shadow-xl">
          <div className="flex items-center justify-between border-b border-white/10 px-4 py-3">
            <DialogPrimitive.Title className="text-sm font-semibold">Settings</DialogPrimitive.Title>
            <DialogPrimitive.Description className="sr-only">Vostrelle Desktop settings</DialogPrimitive.Description>
            <DialogPrimitive.Close aria-label="Close" className="rounded px-1.5 text-zinc-400 hover:bg-white/10 focus-visible:outline-2 focus-visible:outline-indigo-400">
              ×
            </DialogPrimitive.Close>
          </div>
          <div className="flex min-h-0 flex-1">
            <nav aria-label="Settings sections" className="w-32 shrink-0 border-r border-white/10 p-2">
              <ul className="space-y-0.5">
                {SECTIONS.map((name) => (
                  <li key={name}>
                    <button
                      type="button"
                      aria-current={name === section ? "page" : undefined}
                      onClick={() => setSection(name)}
                      className={`flex w-full items-center justify-between rounded px-2 py-1.5 text-left text-xs focus-visible:outline-2 focus-visible:outline-indigo-400 ${name === section ? "bg-white/10 text-zinc-50" : "text-zinc-400 hover:text-zinc-200"}`}
                    >
                      {name}
                      {name === "Updates" && dot ? <span aria-label="Update available" className="h-1.5 w-1.5 rounded-full bg-indigo-400" /> : null}
                    </button>
                  </li>
                ))}
              </ul>
            </nav>
            <div className="min-w-0 flex-1 space-y-3 overflow-y-auto p-3" data-section={section}>
              {CONTENT[section]()}
            </div>
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
