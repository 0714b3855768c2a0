// @vitest-environment node
// Views that stay current and a sign-in that survives an offline start, in Chromium at the
// window's size against a fake backend: Installed after a preparation that installed a build and
// then failed, the editions of its builds, the ticking uptime and a killed session, Configure's
// scripts after a preparation and a cancelled script, "Refresh all data" pulling the projects,
// Quit on the sign-in screen, and a start without the service. Each state is photographed into
// test-results/live-views/ and scanned for accessibility faults.

import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { CREDENTIALS, PROFILE, SESSIONS } from "./fixtures";
import { CHROMIUM } from "./harness";
import { deferred, startedWindowSession, type Answer } from "./windowSession";

const OFFLINE = { err: { code: "network_error", message: "Token refresh failed: Could not connect to server" } };

describe.skipIf(!existsSync(CHROMIUM))("views that stay current, in Chromium", () => {
  const w = startedWindowSession("live-views");

  const installationRows = () => w.tab.locator('ul[aria-label="Houdini installations"] > li');

  it("Installed shows the build a failed preparation installed, with each build's edition", async () => {
    const linux = { version: "20.0.724", path: "/opt/hfs20.0.724", buildNumber: "724", platform: "linux", isValid: true, managed: false, symbolsPresent: null };
    const bundle = { ...linux, version: "20.5.410", path: "/Applications/Houdini/Houdini20.5.410/Houdini FX 20.5.410.app", platform: "macos", managed: true };
    // What the preparation installs: recorded by its series, so it reads "found".
    const built = { ...linux, version: "21.0.440", path: "/opt/hfs21.0.440", buildNumber: "440" };
    let found = [linux, bundle];
    const preparation = deferred();
    w.respond((cmd) => {
      if (cmd === "discover_houdini_installations") return { ok: found };
      if (cmd === "prepare_project") return preparation.promise;
      return undefined;
    });
    await w.open("", "installed");
    await w.tab.getByRole("button", { name: "Install Houdini 21.0.440", exact: true }).waitFor();
    expect(await installationRows().allTextContents()).toEqual([
      expect.stringMatching(/^Houdini 20\.0\.724All editionsfound/),
      expect.stringMatching(/^Houdini 20\.5\.410FXmanaged/),
    ]);
    await w.snapshot("installed-editions");

    // Delta's build is installed, then its packages fail: the preparation fails as a whole.
    await w.tab.getByRole("tab", { name: "Projects" }).click();
    await w.tab.getByRole("button", { name: "Prepare Delta" }).click();
    for (const [phase, message, progress] of [
      ["fetching_builds", "Finding latest Houdini build...", undefined],
      ["installing_houdini", "Installation complete", 100],
      ["syncing_packages", "Installing 2 packages...", undefined],
    ] as const) {
      await w.event("preparation-progress-event", { projectId: "p-delta", phase, message, ...(progress ? { progress } : {}) });
    }
    found = [linux, bundle, built];
    preparation.resolve({ err: { code: "package_error", message: "Failed to install packages for project 'Delta': registry error: package not found" } });
    await w.tab.locator('article[aria-label="Delta"] [data-outcome="error"]').waitFor();

    await w.tab.getByRole("tab", { name: "Installed" }).click();
    await expect.poll(() => installationRows().count()).toBe(3);
    await w.tab.getByRole("button", { name: "Install Houdini 21.0.440", exact: true }).waitFor({ state: "detached" });
    await w.snapshot("installed-after-failed-preparation");
    w.expectNoProblems(/^error: \[Preparation failed\]/);
  }, 60_000);

  it("a session's uptime counts on while the view is open; a killed session shows it is stopping until it ends", async () => {
    // Up 95 minutes and 20 seconds: "1h 35m" for the seconds the test takes to look.
    const startedAt = new Date(Date.now() - 95 * 60_000 - 20_000).toISOString();
    let sessions = SESSIONS.map((s) => ({ ...s, startedAt }));
    w.respond((cmd) => (cmd === "sessions_list" ? { ok: sessions } : undefined));
    // The page's clock runs on from now; the test moves it on at once.
    await w.tab.clock.install();
    await w.open("", "sessions");
    const bravo = w.tab.locator('[data-session-id="s-1"]');
    await bravo.getByText("up 1h 35m").waitFor();
    await w.tab.clock.fastForward("05:00");
    await bravo.getByText("up 1h 40m").waitFor();

    await w.tab.getByRole("button", { name: "More actions for Bravo" }).click();
    await w.tab.getByRole("menuitem", { name: "Kill" }).click();
    await w.tab.getByRole("alertdialog", { name: "Kill Bravo?" }).getByRole("button", { name: "Kill" }).click();
    expect(await w.lastArgs("sessions_kill")).toEqual({ sessionId: "s-1" });
    const row = w.tab.locator('[data-session-id="s-1"]');
    await row.getByText("Stopping…").waitFor();
    expect(await row.getAttribute("aria-busy")).toBe("true");
    expect(await row.getByRole("button", { name: "Focus Bravo" }).count()).toBe(0);
    await w.snapshot("sessions-stopping");
    // The process's end reaches the window as a session change.
    sessions = sessions.filter((s) => s.sessionId !== "s-1");
    await w.event("session-changed-event", null);
    await row.waitFor({ state: "detached" });
    w.expectNoProblems();
  }, 60_000);

  it("Configure's scripts appear once its Prepare button has prepared the project; a cancelled script reads as cancelled", async () => {
    let prepared = false;
    const preparation = deferred();
    w.respond((cmd) => {
      if (cmd === "get_project_scripts")
        return prepared
          ? { ok: [{ packageName: "pyro-kit", packageVersion: "2.0.1", scripts: [{ name: "bake", command: "python bake.py", label: "Bake caches", description: null }] }] }
          : { err: { code: "filesystem_error", message: "Project has not been prepared yet. Please prepare the project first." } };
      if (cmd === "prepare_project") return preparation.promise;
      if (cmd === "run_project_script") return { ok: { success: true } };
      return undefined;
    });
    await w.open("", "projects");
    await w.tab.getByRole("button", { name: "More actions for Echo" }).click();
    await w.tab.getByRole("menuitem", { name: "Configure…" }).click();
    const panel = w.tab.getByRole("dialog", { name: "Configure Echo" });
    // Not prepared yet is where every project starts: no failure, only what preparing brings.
    await panel.getByText("This project is not prepared yet. The scripts its packages offer (bakes, caches, exports) appear here once it is prepared.").waitFor();
    expect(await panel.getByText("Could not load scripts").count()).toBe(0);
    await w.snapshot("configure-not-prepared");
    await panel.getByRole("button", { name: "Prepare project" }).click();
    expect(await w.lastArgs("prepare_project")).toEqual({ projectId: "p-echo" });
    await panel.getByText("Preparing…").waitFor();
    await w.snapshot("configure-preparing");
    prepared = true;
    await w.event("preparation-progress-event", { projectId: "p-echo", phase: "complete", message: "Project is ready", progress: 100 });
    preparation.resolve({ ok: null });
    await panel.getByRole("button", { name: "Run Bake caches" }).waitFor({ timeout: 10_000 });

    await panel.getByRole("button", { name: "Run Bake caches" }).click();
    await panel.getByRole("button", { name: "Cancel Bake caches" }).click();
    expect(await w.lastArgs("cancel_project_script")).toEqual({ projectId: "p-echo", packageName: "pyro-kit", scriptName: "bake" });
    await w.event("script-finished-event", { projectId: "p-echo", packageName: "pyro-kit", scriptName: "bake", exitCode: null, success: false });
    await panel.getByText("Cancelled", { exact: true }).waitFor();
    expect(await panel.getByText("Stopped").count()).toBe(0);
    await w.snapshot("configure-script-cancelled");
    // A run ended from outside (a signal nobody asked for) is still a failure.
    await panel.getByRole("button", { name: "Run Bake caches" }).click();
    await w.event("script-finished-event", { projectId: "p-echo", packageName: "pyro-kit", scriptName: "bake", exitCode: null, success: false });
    await panel.getByText("Stopped", { exact: true }).waitFor();
    w.expectNoProblems();
  }, 60_000);

  it("Refresh all data pulls the personal projects from the account", async () => {
    w.respond(() => undefined);
    await w.open("", "projects");
    await expect.poll(() => w.calls("sync_pull_projects")).toBe(1);
    await w.tab.getByRole("button", { name: "Refresh all data & check for updates" }).click();
    await expect.poll(() => w.calls("sync_pull_projects")).toBe(2);
    w.expectNoProblems();
  }, 60_000);

  it("Log out leaves the status line's last failure behind", async () => {
    w.respond((cmd) => {
      if (cmd === "sessions_focus") return { err: { code: "houdini_error", message: "No window of this Houdini could be found" } };
      if (cmd === "get_credentials" && w.calls("clear_credentials") > 0) return { ok: null };
      return undefined;
    });
    await w.open("", "sessions");
    await w.tab.getByRole("button", { name: "Focus Bravo" }).click();
    const footer = w.tab.locator("footer");
    await expect.poll(() => footer.textContent()).toContain("Could not focus the session");
    await w.tab.getByRole("button", { name: /^User menu/ }).click();
    await w.tab.getByRole("menuitem", { name: "Log out" }).click();
    await w.tab.getByRole("alertdialog", { name: "Log out of Vostrelle?" }).getByRole("button", { name: "Log out" }).click();
    await w.tab.getByRole("button", { name: "Sign in with Vostrelle" }).waitFor();
    expect(await footer.textContent()).not.toContain("Could not focus the session");
    await w.snapshot("signed-out");
    w.expectNoProblems(/^error: \[Could not focus the session\]/);
  }, 60_000);

  it("the sign-in screen offers Quit", async () => {
    w.respond((cmd) => (cmd === "get_credentials" ? { ok: null } : undefined));
    await w.goto("");
    const quit = w.tab.getByRole("button", { name: "Quit Vostrelle" });
    await quit.waitFor();
    expect(await quit.getAttribute("aria-keyshortcuts")).toBe("Control+Q");
    await w.snapshot("sign-in-quit");
    await quit.click();
    expect(await w.lastArgs("plugin:process|exit")).toEqual({ code: 0 });
    w.expectNoProblems();
  }, 60_000);

  it("a start without the service keeps the user signed in and says so; its answer confirms, a refusal signs out", async () => {
    let refresh: Answer = OFFLINE;
    const needsService = (cmd: string) => ["sync_", "user_", "org_", "team_", "creator_"].some((prefix) => cmd.startsWith(prefix));
    let reachable = false;
    w.respond((cmd) => {
      if (cmd === "get_credentials") return { ok: CREDENTIALS };
      if (cmd === "auth_refresh_token") return refresh;
      if (!reachable && needsService(cmd)) return { err: { code: "network_error", message: "Could not connect to server" } };
      return undefined;
    });
    await w.goto("");
    const banner = w.tab.getByTestId("offline-banner");
    await banner.waitFor({ timeout: 20_000 });
    expect(await banner.textContent()).toContain("Can’t reach the Vostrelle service. You stay signed in; what needs the service waits until it answers.");
    expect(await w.tab.getByTestId("user-name").textContent()).toBe(PROFILE.username);
    // The local projects are there, and the stored sign-in stays.
    await w.tab.locator('article[aria-label="Bravo"]').waitFor();
    await w.snapshot("offline-start");
    expect(w.calls("clear_credentials")).toBe(0);

    refresh = { ok: CREDENTIALS };
    reachable = true;
    await banner.getByRole("button", { name: "Try again" }).click();
    await banner.waitFor({ state: "detached" });
    expect(w.calls("clear_credentials")).toBe(0);
    w.expectNoProblems(/^error: \[(Auth check could not reach|Failed to)/);

    // The next start finds the session turned down: the stored credentials go.
    refresh = { err: { code: "api_error", message: 'Token refresh failed: {"error":"invalid_grant"}', status: 401 } };
    await w.goto("");
    await w.tab.getByRole("button", { name: "Sign in with Vostrelle" }).waitFor({ timeout: 20_000 });
    expect(w.calls("clear_credentials")).toBeGreaterThan(0);
    w.expectNoProblems(/^error: \[Auth check failed; clearing stale credentials\]/);
  }, 60_000);
});
