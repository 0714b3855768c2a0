// @vitest-environment node
// What a card says when a project's packages meet a registry that gives no answer, answers with an
// error status or answers with what cannot be read, in Chromium at the window's size against a fake
// backend that answers with the package manager's own messages: a preparation or launch that could
// not fetch an exact version names it, a launch that went ahead without a package says so once, a
// run started elsewhere ends the earlier run's note and, once it completes, has the card count what
// it installed, as does a dev launch from the card and the New project form's read of a typed exact
// version, and a registry that later answers it does not have a left-out package has the note say so.
// Each state is photographed into test-results/registry-notes/ and scanned for accessibility faults.

import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { INSTALLED_PACKAGES, PROJECTS, SESSIONS, projectTable } from "./fixtures";
import { CHROMIUM } from "./harness";
import { startedWindowSession } from "./windowSession";

const URL = "http://127.0.0.1:9/v1/registry/packages/acme/pyro-kit/1.2.1";
/** What the sync's fetch of an exact version met, as the package manager says it. */
const FAILURES = {
  "a silent registry": `Failed to connect to registry: error sending request for url (${URL}): Operation timed out after 1501 milliseconds with 0 bytes received`,
  "a registry not asked again":
    "Failed to connect to registry: 'vostrelle' gave no answer to an earlier request of this run and was not asked again (Operation timed out after 1501 milliseconds with 0 bytes received)",
  "a registry that answered 503": `Failed to connect to registry: HTTP status 503 Service Unavailable for url (${URL})`,
  "a registry whose answer stalled": `Failed to parse registry data: error reading response body for url (${URL}): Operation timed out after 1501 milliseconds with 3 out of 14 bytes received`,
  "a registry whose answer does not read": `Failed to parse registry data: error decoding response body for url (${URL}): expected value at line 1 column 1`,
};
const SYNC_FAILED = (failure: string) => `Failed to install packages for project 'Bravo': Failed to resolve acme/pyro-kit 1.2.1 from registry: ${failure}`;

describe.skipIf(!existsSync(CHROMIUM))("registry notes on project cards in Chromium", () => {
  const w = startedWindowSession("registry-notes");
  const card = (name: string) => w.tab.locator(`article[aria-label="${name}"]`);
  const note = (name: string) => card(name).locator("[data-outcome]");
  const bravo = (packageIds: string[]) => ({ ...PROJECTS[0], packageIds, includeDefaultPackage: false });
  // The store as the card reads it: with the package, the card offers Launch; without it, Prepare.
  const stored = (name: string, version: string) => ({ ok: [{ ...INSTALLED_PACKAGES[0], name, version }] });

  it.each([
    ["a silent registry", "Prepare", "Preparation failed: Could not install acme/pyro-kit 1.2.1: the package registry could not be reached."],
    ["a registry not asked again", "Launch", "Launch failed: Could not install acme/pyro-kit 1.2.1: the package registry could not be reached."],
    ["a registry that answered 503", "Prepare", "Preparation failed: Could not install acme/pyro-kit 1.2.1: the package registry answered HTTP 503."],
    ["a registry whose answer stalled", "Prepare", "Preparation failed: Could not install acme/pyro-kit 1.2.1: the package registry's answer could not be read."],
    ["a registry whose answer does not read", "Launch", "Launch failed: Could not install acme/pyro-kit 1.2.1: the package registry's answer could not be read."],
  ] as [keyof typeof FAILURES, "Prepare" | "Launch", string][])(
    "%s: a failed %s names the package, its version and what the registry did; Details keeps the whole message",
    async (what, action, said) => {
      const message = SYNC_FAILED(FAILURES[what]);
      w.respond((cmd) => {
        if (cmd === "get_projects" || cmd === "sync_pull_projects" || cmd === "sync_push_projects") return { ok: [bravo(["acme/pyro-kit@1.2.1"])] };
        if (cmd === "quarn_list_packages") return action === "Launch" ? stored("pyro-kit", "1.2.1") : { ok: [] };
        if (cmd === "prepare_project" || cmd === "launch_project") return { err: { code: "package_error", message } };
        return undefined;
      });
      await w.open("", "projects");
      await card("Bravo").getByRole("button", { name: `${action} Bravo` }).click();
      await expect.poll(() => note("Bravo").textContent()).toContain(said);
      const shown = (await note("Bravo").textContent()) ?? "";
      expect(shown).not.toContain("http://");
      if (said.includes("could not be read")) expect(shown).not.toContain("could not be reached");
      await note("Bravo").getByRole("button", { name: "Details" }).click();
      await note("Bravo").getByText(message).waitFor();
      await w.snapshot(`${action.toLowerCase()}-failed-${what.replaceAll(" ", "-")}`);
      w.expectNoProblems(/^error: \[(Preparation|Launch) failed\]/);
    },
    60_000,
  );

  it.each([
    [
      "answered 503",
      "the package registry answered HTTP 503 (Failed to connect to registry: HTTP status 503 Service Unavailable for url (http://127.0.0.1:9/v1/registry/packages/acme/side)) and no version is installed",
      "acme/side: the package registry answered HTTP 503 and no version is installed.",
    ],
    [
      "answered what could not be read",
      "the package registry's answer could not be read (Failed to parse registry data: error decoding response body for url (http://127.0.0.1:9/v1/registry/packages/acme/side): expected value at line 1 column 1) and no version is installed",
      "acme/side: the package registry's answer could not be read and no version is installed.",
    ],
  ])("a launch without a package whose registry %s: one title, then the package and why", async (what, why, reasons) => {
    const LEFT_OUT = `Houdini launched without acme/side (${why})`;
    let sessions: unknown[] = SESSIONS;
    w.respond((cmd) => {
      if (cmd === "get_projects" || cmd === "sync_pull_projects" || cmd === "sync_push_projects") return { ok: [bravo(["acme/side"])] };
      if (cmd === "quarn_list_packages") return stored("side", "1.0.0");
      if (cmd === "quarn_get_package_versions") return { err: { code: "package_error", message: why } };
      if (cmd === "sessions_list") return { ok: sessions };
      if (cmd === "launch_project")
        return (async () => {
          await w.event("launch-progress-event", { projectId: "p-bravo", phase: "preparing", message: "Setting up project directory..." });
          await w.event("project-packages-missing-event", { projectId: "p-bravo", name: "Bravo", packageCount: 1 });
          sessions = [...SESSIONS, { ...SESSIONS[0], sessionId: "s-8181", pid: 8181, state: "starting", startedAt: new Date().toISOString() }];
          await w.event("launch-progress-event", { projectId: "p-bravo", phase: "complete", message: LEFT_OUT });
          return { ok: { success: true, processId: 8181, error: null, logPath: null, reportPath: null } };
        })() as never;
      return undefined;
    });
    await w.open("", "projects");
    await card("Bravo").getByRole("button", { name: "Launch Bravo" }).click();
    await expect.poll(() => note("Bravo").textContent()).toContain(`Launched without packages: ${reasons}`);
    const shown = (await note("Bravo").textContent()) ?? "";
    // Said once: the title says what went without packages, the rest which ones and why.
    expect(shown).not.toContain("Houdini launched without");
    expect(shown).not.toContain("could not be reached");
    expect(shown).not.toContain("Try again when it answers");
    expect(shown).not.toContain("http://");
    await expect.poll(() => w.tab.locator("footer").textContent()).toContain("launched without its packages");
    await w.snapshot(`launched-without-${what.replaceAll(" ", "-")}`);
    await note("Bravo").getByRole("button", { name: "Details" }).click();
    await note("Bravo").getByText(LEFT_OUT).waitFor();
    w.expectNoProblems();
  }, 60_000);

  it("a run started elsewhere ends the earlier run's note at its first step and keeps its own; a package the registry then does not know is said so", async () => {
    const SILENT = "Failed to connect to registry: error sending request for url (http://127.0.0.1:9/v1/registry/packages/acme/side): Operation timed out after 1501 milliseconds with 0 bytes received";
    const LEFT_OUT = `Houdini launched without acme/side (the package registries could not be asked (${SILENT}) and no version is installed)`;
    // The backend's answer to quarn_get_package_versions once every registry says it has no such package.
    const NOT_FOUND = "Failed to query registry: Package 'acme/side' not found in registry";
    let sideAnswer: object = { err: { code: "package_error", message: `Failed to query registry: ${SILENT}` } };
    w.respond((cmd, args) => {
      if (cmd === "get_projects" || cmd === "sync_pull_projects" || cmd === "sync_push_projects") return { ok: [bravo(["acme/pyro-kit@1.2.1", "acme/side"])] };
      if (cmd === "quarn_list_packages") return stored("pyro-kit", "1.2.1");
      if (cmd === "quarn_get_package_versions" && (args as { packageName: string }).packageName === "acme/side") return sideAnswer as never;
      if (cmd === "prepare_project") return { err: { code: "package_error", message: SYNC_FAILED(FAILURES["a registry whose answer does not read"]) } };
      return undefined;
    });
    await w.open("", "projects");
    await card("Bravo").getByRole("button", { name: "Prepare Bravo" }).click();
    await expect.poll(() => note("Bravo").textContent()).toContain("Preparation failed: Could not install acme/pyro-kit 1.2.1: the package registry's answer could not be read.");
    await w.snapshot("earlier-run-failed");

    // A launch from the tray: its first step ends the note; it then fails, which sends nothing more.
    await w.event("launch-progress-event", { projectId: "p-bravo", phase: "preparing", message: "Setting up project directory..." });
    await note("Bravo").waitFor({ state: "detached" });
    await w.event("launch-progress-event", { projectId: "p-bravo", phase: "resolving", message: "Installing 2 packages..." });
    await w.tab.waitForTimeout(300);
    expect(await note("Bravo").count()).toBe(0);
    await w.snapshot("launch-elsewhere-failed");

    // The next one goes ahead without acme/side: its completion's note stays.
    await w.event("launch-progress-event", { projectId: "p-bravo", phase: "preparing", message: "Setting up project directory..." });
    await w.event("project-packages-missing-event", { projectId: "p-bravo", name: "Bravo", packageCount: 1 });
    await w.event("launch-progress-event", { projectId: "p-bravo", phase: "complete", message: LEFT_OUT });
    const waiting = "Launched without packages: acme/side: the package registry could not be reached and no version is installed. Try again when it answers.";
    await expect.poll(() => note("Bravo").textContent()).toContain(waiting);
    await w.tab.waitForTimeout(500);
    expect(await note("Bravo").textContent()).toContain(waiting);
    await w.snapshot("launched-elsewhere-without-a-package");

    // The registry answers again, that it has no acme/side: the note says so, and no longer to wait.
    sideAnswer = { err: { code: "package_error", message: NOT_FOUND } };
    await w.tab.getByRole("button", { name: "Refresh all data & check for updates" }).click();
    await expect.poll(() => note("Bravo").textContent()).toContain("Launched without packages: acme/side: not found in registry.");
    expect(await note("Bravo").textContent()).not.toContain("Try again when it answers");
    expect(await card("Bravo").textContent()).toContain("1 missing");
    await note("Bravo").getByRole("button", { name: "Details" }).click();
    await note("Bravo").getByText(NOT_FOUND).waitFor();
    await w.snapshot("left-out-package-not-found");
    w.expectNoProblems(/^error: \[Preparation failed\]/);
  }, 60_000);

  it("a run started elsewhere that installs a missing package: the card counts it once the run completes", async () => {
    const pyro = { ...INSTALLED_PACKAGES[0], name: "pyro-kit", version: "1.2.1" };
    let installed = [pyro];
    w.respond((cmd) => {
      if (cmd === "get_projects" || cmd === "sync_pull_projects" || cmd === "sync_push_projects") return { ok: [bravo(["acme/pyro-kit@1.2.1", "acme/side@1.0.0"])] };
      if (cmd === "quarn_list_packages") return { ok: installed };
      return undefined;
    });
    await w.open("", "projects");
    const badge = () => card("Bravo").getByText(/^2 packages/);
    await expect.poll(() => badge().textContent()).toBe("2 packages · 1 missing");
    await card("Bravo").getByRole("button", { name: "Prepare Bravo" }).waitFor();
    await w.snapshot("installed-elsewhere-before");

    // A launch through the remote API installs acme/side on its way.
    await w.event("launch-progress-event", { projectId: "p-bravo", phase: "preparing", message: "Setting up project directory..." });
    await w.event("launch-progress-event", { projectId: "p-bravo", phase: "resolving", message: "Installing 2 packages..." });
    installed = [pyro, { ...INSTALLED_PACKAGES[0], name: "side", version: "1.0.0" }];
    const listed = w.sent.filter((m) => m.cmd === "quarn_list_packages").length;
    await w.event("launch-progress-event", { projectId: "p-bravo", phase: "complete", message: "Houdini launched successfully" });
    await expect.poll(() => badge().textContent()).toBe("2 packages");
    await card("Bravo").getByRole("button", { name: "Launch Bravo" }).waitFor();
    expect(w.sent.filter((m) => m.cmd === "quarn_list_packages").length).toBe(listed + 1);
    await w.snapshot("installed-elsewhere-after");
    w.expectNoProblems();
  }, 60_000);

  it("a dev launch from the card that installs a missing package: the card counts it once the launch ends, without ↻", async () => {
    const pyro = { ...INSTALLED_PACKAGES[0], name: "pyro-kit", version: "1.2.1" };
    let installed = [pyro];
    let sessions: unknown[] = SESSIONS;
    w.respond((cmd) => {
      if (cmd === "get_projects" || cmd === "sync_pull_projects" || cmd === "sync_push_projects") return { ok: [bravo(["acme/pyro-kit@1.2.1", "acme/side@1.0.0"])] };
      if (cmd === "quarn_list_packages") return { ok: installed };
      if (cmd === "sessions_list") return { ok: sessions };
      if (cmd === "launch_project")
        return (async () => {
          await w.event("launch-progress-event", { projectId: "p-bravo", phase: "preparing", message: "Setting up project directory..." });
          await w.event("launch-progress-event", { projectId: "p-bravo", phase: "resolving", message: "Installing 2 packages..." });
          installed = [pyro, { ...INSTALLED_PACKAGES[0], name: "side", version: "1.0.0" }];
          sessions = [...SESSIONS, { ...SESSIONS[0], sessionId: "s-8282", pid: 8282, state: "starting", useDevOverrides: true, startedAt: new Date().toISOString() }];
          await w.event("launch-progress-event", { projectId: "p-bravo", phase: "complete", message: "Houdini launched successfully" });
          return { ok: { success: true, processId: 8282, error: null, logPath: null, reportPath: null } };
        })() as never;
      return undefined;
    });
    await w.open("", "projects");
    const badge = () => card("Bravo").getByText(/^2 packages/);
    await expect.poll(() => badge().textContent()).toBe("2 packages · 1 missing");
    await card("Bravo").getByRole("button", { name: "Prepare Bravo" }).waitFor();
    await w.snapshot("dev-launch-installs-before");

    const listed = w.calls("quarn_list_packages");
    await w.tab.getByRole("button", { name: "More actions for Bravo" }).click();
    await w.tab.getByRole("menuitem", { name: "Launch with dev packages" }).click();
    await expect.poll(() => note("Bravo").textContent()).toContain("Launched");
    await expect.poll(() => badge().textContent()).toBe("2 packages");
    await card("Bravo").getByRole("button", { name: "Launch Bravo" }).waitFor();
    expect(await w.lastArgs("launch_project")).toMatchObject({ projectId: "p-bravo", useDevOverrides: true });
    expect(w.calls("quarn_list_packages")).toBe(listed + 1);
    await w.snapshot("dev-launch-installs-after");
    w.expectNoProblems();
  }, 60_000);

  it("the New project form reads a typed exact version, which installs it: the cards count it without ↻", async () => {
    // Bravo pins the version the form then names; the store has every other package of both projects.
    const table = projectTable([bravo(["acme/wave-tools@1.2.3", "acme/pyro-kit@1.2.1"])]);
    let installed: unknown[] = INSTALLED_PACKAGES;
    w.respond((cmd, args) => {
      const rows = table(cmd, args);
      if (rows) return rows;
      if (cmd === "quarn_list_packages") return { ok: installed };
      if (cmd === "verify_project_packages") return { ok: { issues: [], unchecked: [] } };
      if (cmd === "quarn_discover_packages") {
        // Reading a package fetches it into the content store when it is not there yet.
        if ((args as { packageSpecs: string[] }).packageSpecs.includes("acme/pyro-kit@1.2.1")) installed = [...INSTALLED_PACKAGES, { ...INSTALLED_PACKAGES[0], name: "pyro-kit", version: "1.2.1" }];
        return { ok: { envVars: [], hooks: {} } };
      }
      return undefined;
    });
    await w.open("", "projects");
    const badge = (name: string) => card(name).getByText(/^2 packages/);
    await expect.poll(() => badge("Bravo").textContent()).toBe("2 packages · 1 missing");
    await card("Bravo").getByRole("button", { name: "Prepare Bravo" }).waitFor();
    await w.snapshot("form-installs-before");

    await w.tab.getByRole("button", { name: "New", exact: true }).click();
    const form = w.tab.getByRole("dialog", { name: "New project" });
    await form.getByLabel("Name").fill("Foxtrot");
    await form.getByLabel("Houdini version").fill("20.5.410");
    await form.getByRole("button", { name: "+ Type a spec" }).click();
    const row = form.getByLabel("Package 1", { exact: true });
    await row.fill("acme/pyro-kit@1.2.1");
    await row.press("Enter");
    await expect.poll(() => w.sent.some((m) => m.cmd === "quarn_discover_packages" && (m.args as { packageSpecs: string[] }).packageSpecs.includes("acme/pyro-kit@1.2.1"))).toBe(true);
    // The card behind the form counts the package as soon as the read has ended.
    await expect.poll(() => badge("Bravo").textContent()).toBe("2 packages");
    await form.getByRole("button", { name: "Create project" }).click();
    await form.waitFor({ state: "detached" });

    await expect.poll(() => badge("Foxtrot").textContent()).toBe("2 packages");
    await card("Foxtrot").getByRole("button", { name: "Launch Foxtrot" }).waitFor();
    await card("Bravo").getByRole("button", { name: "Launch Bravo" }).waitFor();
    expect(((await w.lastArgs("create_project")) as { request: { packageIds: string[] } }).request.packageIds).toEqual(["acme/pyro-kit@1.2.1"]);
    await card("Foxtrot").scrollIntoViewIfNeeded();
    await w.snapshot("form-installs-after");
    w.expectNoProblems();
  }, 60_000);
});
