// @vitest-environment node
// What the window says after a piece of work, in Chromium at the window's size against a fake
// backend: a launch's note while its session lives, the status line across scopes, a cancelled
// download and the install phase of a preparation. Each state is photographed into
// test-results/feedback/ and scanned for accessibility faults.

import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { SESSIONS } from "./fixtures";
import { CHROMIUM } from "./harness";
import { deferred, startedWindowSession } from "./windowSession";


describe.skipIf(!existsSync(CHROMIUM))("the window's feedback in Chromium", () => {
  const w = startedWindowSession("feedback");

  const note = (project: string) => w.tab.locator(`article[aria-label="${project}"] [data-outcome]`);

  it("a launch's note holds while its session lives; a clean exit the user made later leaves nothing", async () => {
    const startedAt = new Date().toISOString();
    const bravo = { ...SESSIONS[0], sessionId: "s-9", pid: 5151, state: "starting", startedAt };
    let sessions: unknown[] = [];
    w.respond((cmd) => {
      if (cmd === "launch_project") {
        sessions = [bravo];
        return { ok: { success: true, processId: 5151, error: null, logPath: null, reportPath: null } };
      }
      if (cmd === "sessions_list") return { ok: sessions };
      return undefined;
    });
    await w.open("", "projects");
    await w.tab.getByRole("button", { name: "Launch Bravo" }).click();
    await expect.poll(() => note("Bravo").textContent()).toContain("Launched: Houdini is starting; it shows under Sessions.");

    // Another project's session ending, or this one running, leaves it.
    sessions = [{ ...bravo, state: "running" }, { ...SESSIONS[1], state: "exited" }];
    await w.event("session-changed-event", null);
    await expect.poll(() => w.calls("sessions_list")).toBeGreaterThan(1);
    await w.tab.waitForTimeout(300);
    expect(await note("Bravo").textContent()).toContain("Launched");
    await w.snapshot("launch-note-running");

    // Closed by the user an hour in.
    sessions = [{ ...bravo, state: "exited", exit: { code: 0, kind: "clean", at: new Date(Date.parse(startedAt) + 3_600_000).toISOString() } }];
    await w.event("session-changed-event", null);
    await note("Bravo").waitFor({ state: "detached" });
    expect(await w.tab.locator("footer").textContent()).not.toContain("stopped");
    w.expectNoProblems();
  }, 60_000);

  it("an error on the status line goes when the scope changes", async () => {
    w.respond((cmd) => (cmd === "logs_open" ? { err: { code: "internal_error", message: "The logs window is not available" } } : undefined));
    await w.open("", "projects");
    await w.tab.getByRole("button", { name: /^User menu/ }).click();
    await w.tab.getByRole("menuitem", { name: "Logs" }).click();
    const error = w.tab.locator("footer [data-notification-type=error]");
    await expect.poll(() => error.textContent()).toBe("Failed to open logs");
    await w.tab.getByRole("button", { name: /^Switch organization scope/ }).click();
    await w.tab.getByRole("menuitem", { name: "Acme" }).click();
    await w.tab.getByRole("tab", { name: "Teams" }).waitFor();
    await error.waitFor({ state: "detached" });
    await w.snapshot("status-line-after-scope-change");
    w.expectNoProblems(/^error: \[Failed to open logs\]/);
  }, 60_000);

  it("a preparation names its install phase, and a cancelled download reads Cancelled", async () => {
    const prepare = deferred();
    w.respond((cmd) => (cmd === "prepare_project" ? prepare.promise : undefined));
    await w.open("", "projects");
    await w.tab.getByRole("button", { name: "Prepare Delta" }).click();
    await w.event("preparation-progress-event", { projectId: "p-delta", phase: "installing_houdini", message: "Unpacking houdini-21.0.440-linux_x86_64_gcc11.2.tar.gz..." });
    const step = w.tab.locator('article[aria-label="Delta"] [data-testid="phase-step"]');
    await expect.poll(() => step.textContent()).toBe("Installing Houdini · Unpacking houdini-21.0.440-linux_x86_64_gcc11.2.tar.gz... · step 5 of 11");
    await w.snapshot("preparation-installing");

    await w.event("preparation-progress-event", { projectId: "p-delta", phase: "downloading", message: "Downloading Houdini 21.0.440", progress: 10, bytesDownloaded: 1, totalBytes: 10 });
    await w.tab.getByRole("button", { name: "Cancel download" }).click();
    prepare.resolve({ err: { code: "internal_error", message: "Download cancelled" } });
    await expect.poll(() => note("Delta").textContent()).toContain("Cancelled: The Houdini download was cancelled; nothing was installed.");
    expect(await note("Delta").textContent()).not.toContain("Preparation failed");
    await expect.poll(() => w.tab.locator("footer").textContent()).toContain("Cancelled");
    expect(await w.tab.locator("footer").textContent()).not.toContain("failed");
    await w.snapshot("preparation-cancelled");
    w.expectNoProblems();
  }, 60_000);
});
