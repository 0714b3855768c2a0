import * as MenuPrimitive from "@radix-ui/react-dropdown-menu";
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { commands, events } from "../bindings";
import { reportError } from "../lib/errors";
import { ACCOUNT_URL, WEBSITE_URL, openUrl, quitApp } from "../lib/plugins";
import { displayName, useAccount } from "../stores/account";
import {
  pullProjects,
  useAutosaves,
  useCreatorPackages,
  useDevPackages,
  useInstallations,
  useInstalledPackages,
  useProjects,
  useSessions,
  useTeamProjects,
  useTeams,
} from "../stores/data";
import { PERSONAL, scopeKey, tabAfterKey, tabsFor, useNavigation, useScope, useSettings, useSync, type TabId } from "../stores/shell";
import { useConnection } from "../stores/connection";
import { useUpdate } from "../stores/update";
import { Avatar } from "./Avatar";
import { Button, RelativeTime, Spinner } from "./ui";
import { LogOutConfirm } from "./LogOutConfirm";
import { StatusLine } from "./StatusLine";
import { UpdatePrompt } from "./UpdatePrompt";
import { Wordmark } from "./SignInScreen";
import { ProjectsView } from "../views/ProjectsView";
import { useEditions } from "../views/projects/editions";

// The first view is the projects tab; every other tab and the settings load
// when they are first shown, so the window starts with only what it shows.
const TeamsView = lazy(() => import("../views/TeamsView").then((m) => ({ default: m.TeamsView })));
const PackagesView = lazy(() => import("../views/PackagesView").then((m) => ({ default: m.PackagesView })));
const InstalledView = lazy(() => import("../views/InstalledView").then((m) => ({ default: m.InstalledView })));
const SessionsView = lazy(() => import("../views/SessionsView").then((m) => ({ default: m.SessionsView })));
const SettingsDialog = lazy(() => import("./SettingsDialog").then((m) => ({ default: m.SettingsDialog })));

const ITEM = "cursor-default rounded px-2 py-1.5 text-xs outline-none data-[highlighted]:bg-white/10 data-[disabled]:text-zinc-400";

function ScopeSwitcher() {
  const scope = useScope((s) => s.scope);
  const organizations = useScope((s) => s.organizations);
  const current = scope.kind === "organization" ? organizations.find((o) => o.slug === scope.slug) : undefined;
  const key = scopeKey(scope);
  return (
    <MenuPrimitive.Root modal={false}>
      <MenuPrimitive.Trigger
        aria-label={`Switch organization scope: ${current?.name ?? "Personal"}`}
        className="flex max-w-40 items-center gap-1.5 rounded-md px-2 py-1 text-xs text-zinc-200 hover:bg-white/10 focus-visible:outline-2 focus-visible:outline-indigo-400"
      >
        {current ? <Avatar id={current.slug} kind="organization" pictureUrl={current.avatarUrl} size={16} /> : null}
        <span className="truncate">{current?.name ?? "Personal"}</span>
        <span aria-hidden="true">▾</span>
      </MenuPrimitive.Trigger>
        <MenuPrimitive.Content align="end" sideOffset={4} className="z-50 min-w-48 rounded-md border border-white/10 bg-zinc-900 p-1 shadow-xl">
          <MenuPrimitive.Item className={ITEM} disabled={key === "__personal__"} onSelect={() => useScope.getState().setScope(PERSONAL)}>
            {key === "__personal__" ? "✓ " : ""}Personal
          </MenuPrimitive.Item>
          {organizations.length > 0 ? <MenuPrimitive.Separator className="my-1 h-px bg-white/10" /> : null}
          {organizations.map((o) => (
            <MenuPrimitive.Item
              key={o.slug}
              className={ITEM}
              disabled={key === o.slug}
              onSelect={() => useScope.getState().setScope({ kind: "organization", slug: o.slug })}
            >
              {key === o.slug ? "✓ " : ""}
              {o.name}
            </MenuPrimitive.Item>
          ))}
        </MenuPrimitive.Content>
    </MenuPrimitive.Root>
  );
}

function UserMenu({ onSettings }: { onSettings: () => void }) {
  const profile = useAccount((s) => s.profile);
  const name = displayName(profile);
  const [loggingOut, setLoggingOut] = useState(false);
  return (
    <>
    <MenuPrimitive.Root modal={false}>
      <MenuPrimitive.Trigger
        aria-label={`User menu: ${name}`}
        className="flex max-w-44 items-center gap-1.5 rounded-md px-2 py-1 text-xs text-zinc-200 hover:bg-white/10 focus-visible:outline-2 focus-visible:outline-indigo-400"
      >
        <Avatar id={profile?.id ?? "unknown"} kind="account" pictureUrl={profile?.avatarUrl} size={20} />
        <span className="truncate" data-testid="user-name">
          {name}
        </span>
      </MenuPrimitive.Trigger>
        <MenuPrimitive.Content align="end" sideOffset={4} className="z-50 min-w-52 rounded-md border border-white/10 bg-zinc-900 p-1 shadow-xl">
          <div className="px-2 py-1.5">
            <p className="text-xs font-medium text-zinc-100">{name}</p>
            <p className="text-xs text-zinc-400">{profile?.email}</p>
          </div>
          <MenuPrimitive.Separator className="my-1 h-px bg-white/10" />
          <MenuPrimitive.Item className={ITEM} onSelect={onSettings}>
            Settings
          </MenuPrimitive.Item>
          <MenuPrimitive.Item className={ITEM} onSelect={() => void openUrl(ACCOUNT_URL).catch((e: unknown) => reportError("Failed to open account page", e))}>
            Manage account
          </MenuPrimitive.Item>
          <MenuPrimitive.Item className={`${ITEM} text-rose-300`} onSelect={() => setLoggingOut(true)}>
            Log out
          </MenuPrimitive.Item>
          <MenuPrimitive.Item className={ITEM} onSelect={() => void commands.logsOpen().catch((e: unknown) => reportError("Failed to open logs", e))}>
            Logs
          </MenuPrimitive.Item>
          <MenuPrimitive.Separator className="my-1 h-px bg-white/10" />
          <MenuPrimitive.Item
            className={ITEM}
            aria-keyshortcuts="Control+Q"
            onSelect={() => void quitApp().catch((e: unknown) => reportError("Failed to quit", e))}
          >
            Quit
            <span aria-hidden="true" className="float-right pl-4 text-zinc-400">
              Ctrl+Q
            </span>
          </MenuPrimitive.Item>
        </MenuPrimitive.Content>
    </MenuPrimitive.Root>
    <LogOutConfirm open={loggingOut} onClose={() => setLoggingOut(false)} />
    </>
  );
}

function Tabs() {
  const scope = useScope((s) => s.scope);
  const active = useNavigation((s) => s.activeTab);
  const tabs = tabsFor(scope);
  const refs = useRef(new Map<TabId, HTMLButtonElement>());
  return (
    <nav aria-label="Views" className="shrink-0 border-b border-white/10 px-2">
    <div role="tablist" aria-label="Main navigation" className="flex gap-1">
      {tabs.map((tab) => {
        const selected = tab.id === active;
        return (
          <button
            key={tab.id}
            ref={(el) => {
              if (el) refs.current.set(tab.id, el);
              else refs.current.delete(tab.id);
            }}
            role="tab"
            id={`tab-${tab.id}`}
            aria-selected={selected}
            aria-controls={`panel-${tab.id}`}
            tabIndex={selected ? 0 : -1}
            onClick={() => useNavigation.getState().setActiveTab(tab.id)}
            onKeyDown={(e) => {
              const next = tabAfterKey(tabs, tab.id, e.key);
              if (!next) return;
              e.preventDefault();
              useNavigation.getState().setActiveTab(next);
              refs.current.get(next)?.focus();
            }}
            className={`-mb-px border-b-2 px-3 py-2 text-xs font-medium focus-visible:outline-2 focus-visible:outline-indigo-400 ${selected ? "border-indigo-400 text-zinc-50" : "border-transparent text-zinc-400 hover:text-zinc-200"}`}
          >
            {tab.label}
          </button>
        );
      })}
    </div>
    </nav>
  );
}

/**
 * While the web service does not answer: what is shown is what was loaded last, and when that
 * was; after a start without it, that the stored sign-in is kept until the service confirms it.
 */
function OfflineBanner() {
  const reachable = useConnection((s) => s.reachable);
  const lastSuccess = useConnection((s) => s.lastSuccess);
  const problem = useConnection((s) => s.problem);
  const unconfirmed = useAccount((s) => s.unconfirmed);
  const [busy, setBusy] = useState(false);
  if (reachable && unconfirmed === null) return null;
  return (
    <div role="status" data-testid="offline-banner" className="flex shrink-0 items-center gap-2 border-b border-amber-500/30 bg-amber-500/10 px-3 py-2 text-xs text-amber-100">
      <p className="min-w-0 flex-1" title={problem ?? unconfirmed ?? undefined}>
        Can’t reach the Vostrelle service.{" "}
        {unconfirmed !== null ? "You stay signed in; what needs the service waits until it answers." : "Showing what was loaded before."}
        {lastSuccess !== null ? (
          <>
            {" "}
            Last successful sync: <RelativeTime at={lastSuccess} />.
          </>
        ) : null}
      </p>
      <Button
        disabled={busy}
        onClick={() => {
          setBusy(true);
          // The sign-in first: a refusal signs out, and nothing else is worth asking then.
          const recheck = useAccount.getState().unconfirmed !== null ? useAccount.getState().recheckSession() : Promise.resolve();
          void recheck
            .then(() => (useAccount.getState().signedIn ? refreshAll() : undefined))
            .finally(() => setBusy(false));
        }}
      >
        {busy ? <Spinner label="Trying…" /> : "Try again"}
      </Button>
    </div>
  );
}

/** Raises the refresh counter and reloads everything the views show, side by side. */
export async function refreshAll(): Promise<void> {
  useNavigation.getState().bumpRefresh();
  const scope = useScope.getState().scope;
  const work: Promise<unknown>[] = [
    useUpdate.getState().checkForUpdate(),
    useScope.getState().loadOrganizations(),
    // The local list at once, then the account's: the pull brings what changed elsewhere.
    useProjects.getState().load(),
    pullProjects(),
    useEditions.getState().load(),
    useTeamProjects.getState().load(),
    useDevPackages.getState().load(),
    useInstalledPackages.getState().load(),
    useInstallations.getState().load(),
    useCreatorPackages.getState().load(),
    useSessions.getState().load(),
    useAutosaves.getState().load(),
  ];
  if (scope.kind === "organization") {
    work.push(commands.syncSharedProjects({ orgSlug: scope.slug }), useTeams.getState().load(), commands.orgGetLibrary({ slug: scope.slug }));
  } else {
    work.push(useAccount.getState().fetchLibrary());
  }
  await Promise.allSettled(work);
}

function useOrganizationSync() {
  const scope = useScope((s) => s.scope);
  const interval = useSettings((s) => s.syncIntervalSeconds);
  const slug = scope.kind === "organization" ? scope.slug : null;
  useEffect(() => {
    if (!slug) {
      commands.stopBackgroundSync().catch((e: unknown) => reportError("Failed to stop background sync", e, { toast: false }));
      useSync.getState().reset();
      return;
    }
    let live = true;
    useSync.getState().setSyncing(slug, true);
    commands
      .syncSharedProjects({ orgSlug: slug })
      .then(() => {
        if (!live) return;
        useSync.getState().synced();
        void useTeamProjects.getState().load();
        return commands.startBackgroundSync({ orgSlug: slug, intervalSeconds: interval });
      })
      .catch((e: unknown) => {
        if (live) useSync.getState().setSyncing(slug, false);
        reportError("Failed to sync team projects", e, { toast: false });
      });
    const stop = events.listen("shared-project-updated-event", (e) => {
      if (e.payload.orgSlug !== slug) return;
      useSync.getState().synced();
      void useTeamProjects.getState().load();
    });
    return () => {
      live = false;
      stop();
      commands.stopBackgroundSync().catch((e: unknown) => reportError("Failed to stop background sync", e, { toast: false }));
      useSync.getState().reset();
    };
  }, [slug, interval]);
}

export function Shell() {
  const [settingsOpen, setSettingsOpen] = useState(false);
  // Once shown, the dialog stays mounted so it closes as it always did.
  const [settingsShown, setSettingsShown] = useState(false);
  useEffect(() => {
    if (settingsOpen) setSettingsShown(true);
  }, [settingsOpen]);
  const scope = useScope((s) => s.scope);
  const organizations = useScope((s) => s.organizations);
  const organizationsLoaded = useScope((s) => s.organizationsLoaded);
  const active = useNavigation((s) => s.activeTab);
  const requested = useNavigation((s) => s.requestedTab);
  useOrganizationSync();

  // An organization the user no longer belongs to falls back to the personal scope.
  useEffect(() => {
    if (scope.kind === "organization" && organizationsLoaded && !organizations.some((o) => o.slug === scope.slug)) {
      useScope.getState().setScope(PERSONAL);
    }
  }, [scope, organizations, organizationsLoaded]);

  useEffect(() => {
    if (!tabsFor(scope).some((t) => t.id === active)) useNavigation.getState().setActiveTab("projects");
  }, [scope, active]);

  useEffect(() => {
    if (!requested) return;
    useNavigation.getState().setActiveTab(requested);
    useNavigation.getState().clearRequest();
  }, [requested]);

  return (
    <>
      <header className="flex h-12 shrink-0 items-center justify-between border-b border-white/10 px-3">
        <button
          type="button"
          aria-label="Open the Vostrelle website"
          onClick={() => void openUrl(WEBSITE_URL).catch((e: unknown) => reportError("Failed to open website", e))}
          className="rounded px-1 focus-visible:outline-2 focus-visible:outline-indigo-400"
        >
          <Wordmark />
        </button>
        <div className="flex items-center gap-1">
          <ScopeSwitcher />
          <UserMenu onSettings={() => setSettingsOpen(true)} />
        </div>
      </header>
      <Tabs />
      <main className="flex min-h-0 flex-1 flex-col">
        <OfflineBanner />
        <h1 className="sr-only">{tabsFor(scope).find((t) => t.id === active)?.label ?? "Vostrelle Desktop"}</h1>
        <div id={`panel-${active}`} role="tabpanel" aria-labelledby={`tab-${active}`} className="min-h-0 flex-1 overflow-y-auto p-3">
          {active === "projects" ? <ProjectsView /> : null}
          <Suspense fallback={null}>
            {active === "teams" ? <TeamsView /> : null}
            {active === "packages" ? <PackagesView /> : null}
            {active === "installed" ? <InstalledView /> : null}
            {active === "sessions" ? <SessionsView /> : null}
          </Suspense>
        </div>
      </main>
      <StatusLine onRefresh={refreshAll} onOpenUpdates={() => setSettingsOpen(true)} />
      {settingsOpen || settingsShown ? (
        <Suspense fallback={null}>
          <SettingsDialog open={settingsOpen} onOpenChange={setSettingsOpen} />
        </Suspense>
      ) : null}
      <UpdatePrompt />
    </>
  );
}
