import { create } from "zustand";
import { persist } from "zustand/middleware";
import { commands, type Organization } from "../bindings";
import { errorMessage, reportError } from "../lib/errors";
import { persistedRecord } from "../lib/persisted";
import { isInApp } from "../lib/plugins";
import type { ActiveProgress } from "../lib/progress";

// ---- Scope -----------------------------------------------------------------------------------

export type Scope = { kind: "personal" } | { kind: "organization"; slug: string };
export const PERSONAL: Scope = { kind: "personal" };

export function scopeKey(scope: Scope): string {
  return scope.kind === "personal" ? "__personal__" : scope.slug;
}

type ScopeChangeHandler = (next: Scope, previous: Scope) => void;
const scopeHandlers = new Set<ScopeChangeHandler>();

/** Registers a handler called when the scope's key changes; returns its removal. */
export function onScopeChange(handler: ScopeChangeHandler): () => void {
  scopeHandlers.add(handler);
  return () => scopeHandlers.delete(handler);
}

interface ScopeState {
  scope: Scope;
  organizations: Organization[];
  personalOrg: Organization | null;
  organizationsLoaded: boolean;
  loading: boolean;
  error: string | null;
  setScope: (scope: Scope) => void;
  loadOrganizations: () => Promise<void>;
  reset: () => void;
}

export const useScope = create<ScopeState>()(
  persist(
    (set, get) => ({
      scope: PERSONAL,
      organizations: [],
      personalOrg: null,
      organizationsLoaded: false,
      loading: false,
      error: null,
      setScope: (scope) => {
        const previous = get().scope;
        set({ scope });
        if (scopeKey(previous) === scopeKey(scope)) return;
        for (const handler of [...scopeHandlers]) {
          try {
            handler(scope, previous);
          } catch (error) {
            console.error("Scope-change handler threw:", error);
          }
        }
      },
      loadOrganizations: async () => {
        set({ loading: true, error: null });
        try {
          const result = await commands.orgList();
          set({ organizations: result.organizations, personalOrg: result.personalOrg, organizationsLoaded: true });
        } catch (error) {
          set({ error: errorMessage(error) });
          reportError("Failed to load organizations", error, { toast: false });
        } finally {
          set({ loading: false });
        }
      },
      reset: () => set({ scope: PERSONAL, organizations: [], personalOrg: null, organizationsLoaded: false, error: null }),
    }),
    persistedRecord<ScopeState, "vostrelle-scope">("vostrelle-scope"),
  ),
);

// ---- Navigation ------------------------------------------------------------------------------

export type TabId = "projects" | "teams" | "packages" | "installed" | "sessions";
export interface Tab {
  id: TabId;
  label: string;
}

const PERSONAL_TABS: readonly Tab[] = [
  { id: "projects", label: "Projects" },
  { id: "packages", label: "Packages" },
  { id: "installed", label: "Installed" },
  { id: "sessions", label: "Sessions" },
];
const ORGANIZATION_TABS: readonly Tab[] = [
  { id: "projects", label: "Projects" },
  { id: "teams", label: "Teams" },
  { id: "packages", label: "Packages" },
  { id: "installed", label: "Installed" },
  { id: "sessions", label: "Sessions" },
];

export function tabsFor(scope: Scope): readonly Tab[] {
  return scope.kind === "personal" ? PERSONAL_TABS : ORGANIZATION_TABS;
}

/** The tab a key moves to in the tab list: arrows wrap around, Home and End go to the ends. */
export function tabAfterKey(tabs: readonly Tab[], current: TabId, key: string): TabId | null {
  const index = Math.max(0, tabs.findIndex((t) => t.id === current));
  let next: number;
  switch (key) {
    case "ArrowRight":
      next = (index + 1) % tabs.length;
      break;
    case "ArrowLeft":
      next = (index - 1 + tabs.length) % tabs.length;
      break;
    case "Home":
      next = 0;
      break;
    case "End":
      next = tabs.length - 1;
      break;
    default:
      return null;
  }
  return tabs[next]?.id ?? null;
}

interface NavigationState {
  activeTab: TabId;
  requestedTab: TabId | null;
  highlightProjectId: string | null;
  refreshCounter: number;
  setActiveTab: (tab: TabId) => void;
  showProject: (projectId: string) => void;
  clearRequest: () => void;
  bumpRefresh: () => void;
}

export const useNavigation = create<NavigationState>()(
  persist(
    (set) => ({
      activeTab: "projects",
      requestedTab: null,
      highlightProjectId: null,
      refreshCounter: 0,
      setActiveTab: (activeTab) => set({ activeTab }),
      showProject: (projectId) => set({ requestedTab: "projects", highlightProjectId: projectId }),
      clearRequest: () => set({ requestedTab: null }),
      bumpRefresh: () => set((s) => ({ refreshCounter: s.refreshCounter + 1 })),
    }),
    persistedRecord<NavigationState, "vostrelle-navigation">("vostrelle-navigation"),
  ),
);

// ---- UI settings -----------------------------------------------------------------------------

export type SettingKey =
  | "launchOnStartup"
  | "minimizeToTray"
  | "claudePluginsDiscovery"
  | "claudeMcpPlugin"
  | "remoteSessionCompat"
  | "packageNotifications"
  | "systemNotifications"
  | "analytics"
  | "crashReports";

const SETTING_COMMANDS: Partial<Record<SettingKey, (enabled: boolean) => Promise<unknown>>> = {
  launchOnStartup: (enabled) => commands.setAutostart({ enabled }),
  minimizeToTray: (enabled) => commands.setMinimizeToTray({ enabled }),
  claudePluginsDiscovery: (enabled) => commands.setClaudePluginsDiscovery({ enabled }),
  claudeMcpPlugin: (enabled) => commands.setClaudeMcpPlugin({ enabled }),
  remoteSessionCompat: (enabled) => commands.setRemoteSessionCompat({ enabled }),
};

interface SettingsState extends Record<SettingKey, boolean> {
  claudeCodeDetected: boolean;
  syncIntervalSeconds: number;
  error: string | null;
  /** Why the backend refused the last change of a setting, until a change of it goes through. */
  refused: Partial<Record<SettingKey, string>>;
  toggle: (key: SettingKey) => Promise<void>;
  setSyncInterval: (seconds: number) => void;
  /** Hands the kept minimize-to-tray choice to the backend, whose flag starts set at every start. */
  restoreMinimizeToTray: () => Promise<void>;
  readPlatformSettings: () => Promise<void>;
}

// The backend forgets minimize to tray at every start: the window keeps the user's choice and
// sets the flag again as it starts. The flag is read back only once that has been done.
let trayChoiceRestored: Promise<void> = Promise.resolve();

export const useSettings = create<SettingsState>()(
  persist(
    (set, get) => ({
      launchOnStartup: true,
      minimizeToTray: true,
      claudePluginsDiscovery: false,
      claudeMcpPlugin: true,
      claudeCodeDetected: false,
      remoteSessionCompat: true,
      packageNotifications: true,
      systemNotifications: true,
      analytics: false,
      crashReports: false,
      syncIntervalSeconds: 60,
      error: null,
      refused: {},
      toggle: async (key) => {
        const old = get()[key];
        set({ [key]: !old } as Partial<SettingsState>);
        const apply = SETTING_COMMANDS[key];
        if (!apply || !isInApp()) return;
        try {
          await apply(!old);
          set((s) => ({ refused: { ...s.refused, [key]: undefined } }));
        } catch (error) {
          // The switch shows the change at once; a refused change goes back and says why.
          set((s) => ({ [key]: old, error: errorMessage(error), refused: { ...s.refused, [key]: errorMessage(error) } }) as Partial<SettingsState>);
          reportError("Failed to change setting", error);
        }
      },
      setSyncInterval: (seconds) => set({ syncIntervalSeconds: seconds }),
      restoreMinimizeToTray: () => {
        if (!isInApp()) return trayChoiceRestored;
        trayChoiceRestored = commands.setMinimizeToTray({ enabled: get().minimizeToTray }).then(
          () => undefined,
          (error: unknown) => reportError("Failed to restore the minimize-to-tray setting", error, { toast: false }),
        );
        return trayChoiceRestored;
      },
      readPlatformSettings: async () => {
        await trayChoiceRestored;
        try {
          const [launchOnStartup, minimizeToTray, claudePluginsDiscovery, claudeMcpPlugin, claudeCodeDetected, remoteSessionCompat] =
            await Promise.all([
              commands.getAutostart(),
              commands.getMinimizeToTray(),
              commands.getClaudePluginsDiscovery(),
              commands.getClaudeMcpPlugin(),
              commands.getClaudeCodeDetected(),
              commands.getRemoteSessionCompat(),
            ]);
          set({ launchOnStartup, minimizeToTray, claudePluginsDiscovery, claudeMcpPlugin, claudeCodeDetected, remoteSessionCompat });
        } catch (error) {
          reportError("Failed to sync platform settings", error, { toast: false });
        }
      },
    }),
    persistedRecord<SettingsState, "vostrelle-settings">("vostrelle-settings"),
  ),
);

// ---- Launch and preparation progress ---------------------------------------------------------

interface ProgressState {
  launch: ActiveProgress | null;
  preparation: ActiveProgress | null;
  setProgress: (progress: ActiveProgress) => void;
  clear: (kind: ActiveProgress["kind"]) => void;
}

export const useProgress = create<ProgressState>()((set) => ({
  launch: null,
  preparation: null,
  setProgress: (progress) => set(progress.kind === "launch" ? { launch: progress } : { preparation: progress }),
  clear: (kind) => set(kind === "launch" ? { launch: null } : { preparation: null }),
}));

// ---- Organization sync -----------------------------------------------------------------------

interface SyncState {
  syncing: boolean;
  lastSync: number | null;
  orgSlug: string | null;
  setSyncing: (orgSlug: string, syncing: boolean) => void;
  synced: () => void;
  reset: () => void;
}

export const useSync = create<SyncState>()((set) => ({
  syncing: false,
  lastSync: null,
  orgSlug: null,
  setSyncing: (orgSlug, syncing) => set({ orgSlug, syncing }),
  synced: () => set({ syncing: false, lastSync: Date.now() }),
  reset: () => set({ syncing: false, lastSync: null, orgSlug: null }),
}));
