// @vitest-environment node
// Notes that say what happened, in Chromium at the window's size against a fake backend, and go
// once what they say is no longer so: a preparation refused for a missing variable until the
// project is saved with its value, Clean up's count of the versions a running Houdini kept until
// Clean up asks the package manager again, a launch's "launched" for its whole time on the status line once the
// progress line has gone, and a refused Launch at login beside its switch in Settings. Each state
// is photographed into test-results/notes/ and scanned for accessibility faults.

import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { INSTALLED_PACKAGES, PROJECTS, SESSIONS } from "./fixtures";
import { CHROMIUM } from "./harness";
import { startedWindowSession } from "./windowSession";

const MISSING =
  "This project is missing a required package variable: LIC_TOOL_LICENSE (from acme/lic-tool). Open the project and set it on the package's card, " +
  "where it is shown as a required field — or use that package's Configure… button if it has one.";

describe.skipIf(!existsSync(CHROMIUM))("notes in Chromium", () => {
  const w = startedWindowSession("notes");
  const card = (name: string) => w.tab.locator(`article[aria-label="${name}"]`);
  const note = (name: string) => card(name).locator("[data-outcome]");
  const footer = () => w.tab.locator("footer");

  it("a preparation refused for a missing variable stays on the card until the project is saved with its value, and outlives a save that leaves it unset", async () => {
    let bravo = { ...PROJECTS[0], packageIds: ["acme/lic-tool@1.0.0"], includeDefaultPackage: false, envVars: {} as Record<string, string> };
    w.respond((cmd, args) => {
      if (cmd === "get_projects" || cmd === "sync_pull_projects" || cmd === "sync_push_projects") return { ok: [bravo] };
      if (cmd === "quarn_discover_packages")
        return { ok: { envVars: [{ key: "LIC_TOOL_LICENSE", method: "set", value: "", packageName: "acme/lic-tool", required: true }], hooks: {} } };
      if (cmd === "prepare_project") return { err: { code: "validation_error", message: MISSING } };
      if (cmd === "update_project") {
        const request = (args as { request: Record<string, unknown> }).request;
        bravo = { ...bravo, ...request, updatedAt: new Date().toISOString() } as typeof bravo;
        return { ok: bravo };
      }
      return undefined;
    });
    await w.open("", "projects");
    await card("Bravo").getByRole("button", { name: "Prepare Bravo" }).click();
    await expect.poll(() => note("Bravo").textContent()).toContain(`Preparation failed: ${MISSING}`);
    await w.snapshot("preparation-missing-variable");

    const edit = async (fill: (form: ReturnType<typeof w.tab.getByRole>) => Promise<void>) => {
      await card("Bravo").getByRole("button", { name: "More actions for Bravo" }).click();
      await w.tab.getByRole("menuitem", { name: "Edit" }).click();
      const form = w.tab.getByRole("dialog", { name: "Edit Bravo" });
      await fill(form);
      await form.getByRole("button", { name: "Save", exact: true }).click();
      await form.waitFor({ state: "detached" });
    };
    // Saved with only its description changed, the variable is still unset: the note stays.
    await edit((form) => form.getByLabel("Description").fill("Pyro shots, licensed"));
    expect(await w.lastArgs("update_project")).toMatchObject({ request: { description: "Pyro shots, licensed" } });
    await w.tab.waitForTimeout(300);
    expect(await note("Bravo").textContent()).toContain("missing a required package variable");

    await edit(async (form) => {
      const field = form.locator("[data-testid=required-variable][data-key=LIC_TOOL_LICENSE] input");
      await field.waitFor();
      await field.fill("site-42");
    });
    expect(bravo.envVars).toEqual({ LIC_TOOL_LICENSE: "site-42" });
    await note("Bravo").waitFor({ state: "detached" });
    await w.snapshot("saved-with-the-value");
    w.expectNoProblems(/^error: \[Preparation failed\]/);
  }, 60_000);

  it("Clean up's count of what running Houdinis kept and their marks say what the package manager answered, until it is asked again", async () => {
    let store = [INSTALLED_PACKAGES[1], INSTALLED_PACKAGES[4]].map((p) => ({ ...p }));
    const projects = [{ ...PROJECTS[0], packageIds: [], includeDefaultPackage: false }];
    // Two Houdinis whose projects are gone still read a version each.
    const running = ["s-a", "s-b"].map((sessionId, i) => ({ ...SESSIONS[0], sessionId, pid: 5000 + i, projectId: `p-gone-${i}`, projectName: null }));
    let sessions: unknown[] = running;
    const inUse = (name: string, version: string) => ({
      code: "package_error",
      message: `Failed to remove package: Package ${name}@${version} is in use by another process; close any running Houdini that depends on it and try again (Device or resource busy (os error 16))`,
    });
    w.respond((cmd, args) => {
      if (cmd === "get_projects" || cmd === "sync_pull_projects" || cmd === "sync_push_projects") return { ok: projects };
      if (cmd === "user_list_team_projects") return { ok: [] };
      if (cmd === "sessions_list") return { ok: sessions };
      if (cmd === "quarn_list_packages") return { ok: store };
      if (cmd === "quarn_remove_package") {
        const { packageName, packageVersion } = args as { packageName: string; packageVersion: string };
        if (sessions.length > 0) return { err: inUse(packageName, packageVersion) };
        store = store.filter((p) => !(p.name === packageName && p.version === packageVersion));
        return { ok: null };
      }
      return undefined;
    });
    await w.open("", "installed");
    await w.tab.getByRole("button", { name: "Clean up 2" }).click();
    await w.tab.getByRole("alertdialog", { name: "Remove 2 unused packages?" }).getByRole("button", { name: "Remove" }).click();
    const summary = w.tab.locator('[data-view="installed"] [data-outcome]').filter({ hasText: "Cleaned up" });
    await expect.poll(() => summary.textContent()).toContain("Cleaned up: Kept 2 packages that a running Houdini was using.");
    const rows = w.tab.locator('ul[aria-label="Installed packages"] > li');
    await expect.poll(() => rows.filter({ hasText: "Kept at the last Clean up: A running Houdini was using it." }).count()).toBe(2);
    await w.snapshot("cleanup-kept-two");

    // Kept, both are offered again.
    await w.tab.getByRole("button", { name: "Clean up 2" }).waitFor();

    // Both Houdinis end and are swept: the window cannot see what they held, so the marks and the
    // count stay as the package manager said, until Clean up asks it again.
    sessions = [];
    const listings = w.sent.filter((m) => m.cmd === "sessions_list").length;
    await w.event("session-changed-event", null);
    await expect.poll(() => w.sent.filter((m) => m.cmd === "sessions_list").length).toBeGreaterThan(listings);
    expect(await rows.filter({ hasText: "Kept at the last Clean up: A running Houdini was using it." }).count()).toBe(2);
    expect(await summary.textContent()).toContain("Cleaned up: Kept 2 packages that a running Houdini was using.");
    await w.snapshot("cleanup-after-houdinis-ended");
    await w.tab.getByRole("button", { name: "Clean up 2" }).click();
    await w.tab.getByRole("alertdialog", { name: "Remove 2 packages kept at the last Clean up?" }).getByRole("button", { name: "Remove" }).click();
    await expect.poll(() => summary.textContent()).toContain("Cleaned up: Removed 2 packages kept at the last Clean up.");
    await expect.poll(() => rows.count()).toBe(0);
    w.expectNoProblems();
  }, 60_000);

  it("a launch's 'launched' shows on the status line for its whole time once the progress line has gone", async () => {
    let sessions: unknown[] = [];
    w.respond((cmd) => {
      if (cmd === "sessions_list") return { ok: sessions };
      if (cmd === "launch_project")
        return (async () => {
          for (const [phase, message] of [
            ["preparing", "Setting up project directory..."],
            ["syncing", "Syncing packages..."],
            ["launching", "Starting Houdini..."],
            ["complete", "Houdini launched"],
          ])
            await w.event("launch-progress-event", { projectId: "p-bravo", phase, message });
          sessions = [{ ...SESSIONS[0], sessionId: "s-new", pid: 7070, state: "starting", lastHeartbeat: null, startedAt: new Date().toISOString() }];
          return { ok: { success: true, processId: 7070, error: null, logPath: "/tmp/houdini-p-bravo.log", reportPath: null } };
        })() as never;
      return undefined;
    });
    await w.open("", "projects");
    // Times (in the page) when the status line first and last showed the notification.
    await w.tab.evaluate(() => {
      const seen: { from: number | null; to: number | null } = { from: null, to: null };
      (window as unknown as { __launched: typeof seen }).__launched = seen;
      new MutationObserver(() => {
        const shown = [...document.querySelectorAll("footer [data-notification-type=success]")].some((e) => e.textContent === "Bravo launched");
        if (shown && seen.from === null) seen.from = performance.now();
        if (!shown && seen.from !== null && seen.to === null) seen.to = performance.now();
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await card("Bravo").getByRole("button", { name: "Launch Bravo" }).click();
    await footer().getByTestId("progress-line").waitFor();
    await footer().getByText("Bravo launched", { exact: true }).waitFor({ timeout: 10_000 });
    expect(await footer().getByTestId("progress-line").count()).toBe(0);
    await w.snapshot("launched-on-the-status-line");
    await footer().getByText("Bravo launched", { exact: true }).waitFor({ state: "detached", timeout: 10_000 });
    const seen = await w.tab.evaluate(() => (window as unknown as { __launched: { from: number; to: number } }).__launched);
    // Its full four seconds, less what a frame or two takes.
    expect(seen.to - seen.from).toBeGreaterThan(3800);
    w.expectNoProblems();
  }, 60_000);

  it("Settings says beside Launch at login why it cannot be turned on, not only on the status line under its overlay", async () => {
    const REFUSAL = "Failed to enable autostart: executable path holds a %, which desktop launchers cannot start";
    w.respond((cmd) => {
      if (cmd === "get_autostart") return { ok: false };
      if (cmd === "set_autostart") return { err: { code: "internal_error", message: REFUSAL } };
      return undefined;
    });
    await w.open("", "projects");
    await w.tab.getByRole("button", { name: /^User menu/ }).click();
    await w.tab.getByRole("menuitem", { name: "Settings" }).click();
    const dialog = w.tab.getByRole("dialog", { name: "Settings" });
    const launchAtLogin = dialog.getByRole("switch", { name: "Launch at login" });
    await expect.poll(() => launchAtLogin.getAttribute("aria-checked")).toBe("false");
    expect(await dialog.getByTestId("setting-refused").count()).toBe(0);
    await launchAtLogin.click();
    await expect.poll(() => dialog.getByTestId("setting-refused").textContent()).toBe(REFUSAL);
    expect(await launchAtLogin.getAttribute("aria-checked")).toBe("false");
    // Beside the switch, in the same setting's block.
    expect(await dialog.getByTestId("setting-refused").evaluate((e) => e.parentElement?.textContent ?? "")).toContain("Launch at login");
    await w.snapshot("launch-at-login-refused");

    // Closed and opened again, it still says why.
    await w.tab.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await w.tab.getByRole("button", { name: /^User menu/ }).click();
    await w.tab.getByRole("menuitem", { name: "Settings" }).click();
    await expect.poll(() => dialog.getByTestId("setting-refused").textContent()).toBe(REFUSAL);
    w.expectNoProblems(/^error: \[Failed to change setting\]/);
  }, 60_000);
});
