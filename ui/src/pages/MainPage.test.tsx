import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent } from "../lib/bridge";
import { notify, useNotifications } from "../lib/notifications";
import { installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { useAccount } from "../stores/account";
import { resetDataStores, useProjects } from "../stores/data";
import { PERSONAL, useNavigation, useScope } from "../stores/shell";
import { MainPage, rescanOnFocus, FOCUS_RESCAN_MIN_MS } from "./MainPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const PROFILE = { id: "u1", email: "ada@example.com", username: "ada", name: "Ada", avatarUrl: null, bio: null, portfolioUrl: null, isCreator: false, creatorId: null, createdAt: null, updatedAt: null };
const PROJECT = {
  id: "p1", remoteId: "r1", name: "Bravo", description: "Pyro shots", houdiniVersion: "20.5.410", platform: "linux", houdiniPath: null, scenePath: null, hipPath: null,
  envVars: {}, packageIds: ["acme/wave@^1"], bannerUrl: null, splashUrl: null, organizationSlug: null, syncStatus: "synced", lastUsed: "2026-12-13T10:00:00Z", createdAt: "2026-12-01T10:00:00Z", updatedAt: "2026-12-13T10:00:00Z",
};

const ANSWERS: Record<string, unknown> = {
  get_credentials: { accessToken: "a", refreshToken: "r", expiresAt: 1, tokenType: "Bearer", user: { id: "u1", email: "ada@example.com", username: "ada", avatarUrl: null } },
  user_get_profile: PROFILE,
  user_get_library: [],
  org_list: { organizations: [{ name: "Acme", slug: "acme", description: null, avatarUrl: null, memberCount: 3, isPersonal: false, role: "owner", createdAt: null, updatedAt: null }], personalOrg: null },
  sync_pull_projects: [PROJECT],
  get_projects: [PROJECT],
  discover_houdini_installations: [],
  team_project_draft_list: [],
  user_list_team_projects: [],
  team_list_my_projects: [],
  team_list: [],
  take_recovery_notice: null,
};

let bridge: FakeBridge;
let container: HTMLDivElement;
let root: Root;
const calls = (cmd: string) => bridge.messages.filter((m) => m.cmd === cmd).length;
const settle = () => act(async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
});

// The signed-in application is a chunk of its own; loaded here once, the
// page's own import of it resolves within a settle.
beforeAll(async () => {
  await import("../components/Shell");
});

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge((m) => ok(ANSWERS[m.cmd as string] ?? null));
  useAccount.setState({ signedIn: false, loading: true, profile: null, error: null });
  useScope.getState().reset();
  useNavigation.setState({ activeTab: "projects" });
  resetDataStores();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  useAccount.getState().stopSessionRefresh();
  bridge.uninstall();
  notify.dismiss();
});

describe("project cards", () => {
  it("say a project whose last use is its creation was never launched here, and show a launch's time once there is one", async () => {
    const fresh = { ...PROJECT, lastUsed: PROJECT.createdAt };
    bridge.respond((m) => ok(m.cmd === "get_projects" || m.cmd === "sync_pull_projects" ? [fresh] : ANSWERS[m.cmd as string] ?? null));
    act(() => root.render(<MainPage />));
    await settle();
    await settle();
    const when = () => container.querySelector('article[aria-label="Bravo"] [data-testid="project-when"]')?.textContent;
    expect(when()).toBe("Never launched here");
    act(() => useProjects.getState().set([{ ...fresh, lastUsed: new Date(Date.now() - 3 * 3600_000).toISOString() } as never]));
    expect(when()).toBe("Last used 3h ago");
  });
});

describe("signed-in start", () => {
  it("pulls the personal projects once and shows the service's projects and the user's name", async () => {
    act(() => root.render(<MainPage />));
    await settle();
    await settle();
    expect(calls("sync_pull_projects")).toBe(1);
    expect(container.querySelector('[aria-label^="User menu"]')?.textContent).toContain("ada");
    expect(container.querySelector('article[aria-label="Bravo"]')?.textContent).toContain("Houdini 20.5.410");
  });

  it("switching from an organization's Teams tab to the personal scope shows Projects", async () => {
    useScope.setState({ scope: { kind: "organization", slug: "acme" } });
    useNavigation.setState({ activeTab: "teams" });
    act(() => root.render(<MainPage />));
    await settle();
    expect(container.querySelector('[role="tab"][aria-selected="true"]')?.textContent).toBe("Teams");
    act(() => useScope.getState().setScope(PERSONAL));
    await settle();
    expect(useNavigation.getState().activeTab).toBe("projects");
    expect([...container.querySelectorAll('[role="tab"]')].map((t) => t.textContent)).not.toContain("Teams");
  });

  it("a stored organization scope the user is no longer in falls back to Personal", async () => {
    useScope.setState({ scope: { kind: "organization", slug: "gone" } });
    act(() => root.render(<MainPage />));
    await settle();
    await settle();
    expect(useScope.getState().scope).toEqual(PERSONAL);
    expect(container.querySelector('[aria-label^="Switch organization scope"]')?.textContent).toContain("Personal");
  });

  it("a rebuilt package cache with no team project reset shows nothing; with some it says how many", async () => {
    act(() => root.render(<MainPage />));
    await settle();
    notify.dismiss();
    act(() => dispatchEvent("quarn-cache-reconciled-event", { teamProjectsReset: 0 }));
    expect(useNotifications.getState().current).toBeNull();
    act(() => dispatchEvent("quarn-cache-reconciled-event", { teamProjectsReset: 1 }));
    expect(useNotifications.getState().current).toMatchObject({
      message: "Package cache was rebuilt",
      description: "Detected a deleted QUARN cache — 1 team project will reinstall on next use.",
    });
  });
});

describe("rescan on focus", () => {
  it("gaining focus twice within 15 seconds rescans once", () => {
    const start = Date.now() + 10 * FOCUS_RESCAN_MIN_MS;
    expect(rescanOnFocus(start)).toBe(true);
    expect(rescanOnFocus(start + FOCUS_RESCAN_MIN_MS - 1)).toBe(false);
    expect(rescanOnFocus(start + FOCUS_RESCAN_MIN_MS)).toBe(true);
  });
});
