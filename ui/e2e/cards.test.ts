// @vitest-environment node
// What a project card says, in Chromium at the window's size against a fake backend: a Houdini that
// dies at start, a package spec the project cannot pin, the preparation's steps in the order a
// preparation sends them, notes that go with their cause, and the headings and the build console
// that a keyboard and a screen reader reach. Each state is photographed into test-results/cards/
// and scanned for accessibility faults.

import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { INSTALLED_PACKAGES, PROJECTS, SESSIONS, TEAM_PROJECTS } from "./fixtures";
import { CHROMIUM, accessibilityFaults } from "./harness";
import { deferred, startedWindowSession } from "./windowSession";

const LOG = "/home/ada/.vostrelle/logs/houdini/houdini-p-bravo.log";
const answer = (pid: number) => ({ ok: { success: true, processId: pid, error: null, logPath: LOG, reportPath: null } });

describe.skipIf(!existsSync(CHROMIUM))("project cards in Chromium", () => {
  const w = startedWindowSession("cards");

  const card = (name: string) => w.tab.locator(`article[aria-label="${name}"]`);
  const note = (name: string) => card(name).locator("[data-outcome]");
  const menu = async (label: string, item: string) => {
    await w.tab.getByRole("button", { name: label }).click();
    await w.tab.getByRole("menuitem", { name: item }).click();
  };
  // A session of this launch, as the sessions list shows it.
  const launched = (pid: number, over: Record<string, unknown> = {}) => ({
    ...SESSIONS[0],
    sessionId: `s-${pid}`,
    pid,
    state: "starting",
    lastHeartbeat: null,
    hipFile: null,
    startedAt: new Date().toISOString(),
    ...over,
  });
  const endedAfter = (session: ReturnType<typeof launched>, ms: number, state: string, code: number | null, kind: string) => ({
    ...session,
    state,
    exit: { code, kind, at: new Date(Date.parse(session.startedAt) + ms).toISOString() },
  });

  it("a Houdini that dies at start says so on its card, how soon and with what, offers its launch log, and keeps saying it until the next launch", async () => {
    let sessions: unknown[] = SESSIONS;
    let launch: () => Promise<unknown> = async () => "hang";
    w.respond((cmd) => {
      if (cmd === "sessions_list") return { ok: sessions };
      if (cmd === "launch_project") return launch() as never;
      return undefined;
    });
    await w.open("", "projects");

    // A licence failure: Houdini exits 3 at once, and the backend ends and sweeps its session
    // before the launch has even answered.
    launch = async () => {
      const dead = endedAfter(launched(5151), 1200, "crashed", 3, "crash");
      sessions = [...SESSIONS, dead];
      const asked = w.calls("sessions_list");
      await w.event("session-changed-event", null);
      await expect.poll(() => w.calls("sessions_list")).toBeGreaterThan(asked);
      sessions = SESSIONS;
      await w.event("session-changed-event", null);
      return answer(5151);
    };
    await card("Bravo").getByRole("button", { name: "Launch Bravo" }).click();
    await expect.poll(() => note("Bravo").textContent()).toContain("Did not start: Houdini stopped 1 second after it started, with exit code 3. Its launch log says why.");
    expect(await note("Bravo").getAttribute("data-outcome")).toBe("error");
    await expect.poll(() => w.tab.locator("footer").textContent()).toContain("Bravo: Houdini did not start");
    expect(await w.tab.locator("footer").textContent()).not.toContain("launched");
    await note("Bravo").getByRole("button", { name: "Open launch log" }).click();
    expect(await w.lastArgs("open_path")).toEqual({ path: LOG });
    await w.snapshot("launch-died-at-start");
    // More session changes, minutes later: the note stays.
    await w.event("session-changed-event", null);
    await w.tab.waitForTimeout(300);
    expect(await note("Bravo").textContent()).toContain("exit code 3");

    // The next launch clears it. This time the launch answers first; then Houdini is killed.
    let session = launched(6161);
    launch = async () => {
      sessions = [...SESSIONS, session];
      return answer(6161);
    };
    await card("Bravo").getByRole("button", { name: "Launch Bravo" }).click();
    await expect.poll(() => note("Bravo").textContent()).toContain("Launched: Houdini is starting");
    session = endedAfter(session, 2500, "crashed", null, "killed");
    sessions = [...SESSIONS, session];
    await w.event("session-changed-event", null);
    await expect.poll(() => note("Bravo").textContent()).toContain("Did not start: Houdini was ended by a signal 2 seconds after it started.");
    // Swept from the list: the card still says it.
    sessions = SESSIONS;
    await w.event("session-changed-event", null);
    await w.tab.waitForTimeout(300);
    expect(await note("Bravo").textContent()).toContain("ended by a signal");
    w.expectNoProblems();
  }, 60_000);

  it("a Houdini the user killed or restarted from Sessions ends quietly on its card, early or late", async () => {
    let sessions: unknown[] = [];
    let session = launched(7171);
    w.respond((cmd) => {
      if (cmd === "sessions_list") return { ok: sessions };
      if (cmd === "launch_project") {
        sessions = [session];
        return answer(session.pid);
      }
      if (cmd === "sessions_restart") return answer(8181);
      return undefined;
    });
    // The end the backend reports `ms` after the start, then its sweep from the list.
    const endsKilled = async (ms: number) => {
      session = endedAfter(session, ms, "crashed", null, "killed");
      sessions = [session];
      const asked = w.calls("sessions_list");
      await w.event("session-changed-event", null);
      await expect.poll(() => w.calls("sessions_list")).toBeGreaterThan(asked + 1);
      sessions = [];
      await w.event("session-changed-event", null);
      await w.tab.waitForTimeout(300);
    };
    const endFromSessions = async (action: "Kill" | "Restart") => {
      await w.tab.getByRole("tab", { name: "Sessions" }).click();
      await w.tab.locator(`[data-session-id="${session.sessionId}"]`).getByRole("button", { name: "More actions for Bravo" }).click();
      await w.tab.getByRole("menuitem", { name: action }).click();
      await w.tab.getByRole("alertdialog", { name: `${action} Bravo?` }).getByRole("button", { name: action }).click();
      expect(await w.lastArgs(action === "Kill" ? "sessions_kill" : "sessions_restart")).toMatchObject({ sessionId: session.sessionId });
    };
    await w.open("", "projects");

    // Killed six seconds in: no "Did not start".
    await card("Bravo").getByRole("button", { name: "Launch Bravo" }).click();
    await expect.poll(() => note("Bravo").textContent()).toContain("Launched");
    await endFromSessions("Kill");
    await endsKilled(6_000);
    await w.tab.getByRole("tab", { name: "Projects" }).click();
    await card("Bravo").waitFor();
    expect(await note("Bravo").count()).toBe(0);
    expect(await w.tab.locator("footer").textContent()).not.toMatch(/did not start|stopped/i);
    await w.snapshot("killed-by-the-user");

    // Restarted a minute in: no "Ended by a signal".
    session = launched(7272, { startedAt: new Date(Date.now() - 70_000).toISOString() });
    await card("Bravo").getByRole("button", { name: "Launch Bravo" }).click();
    await expect.poll(() => w.calls("launch_project")).toBe(2);
    await endFromSessions("Restart");
    await endsKilled(65_000);
    await w.tab.getByRole("tab", { name: "Projects" }).click();
    await card("Bravo").waitFor();
    expect((await note("Bravo").allTextContents()).join(" ")).not.toMatch(/signal|Did not start|Crashed/);
    expect(await w.tab.locator("footer").textContent()).not.toMatch(/did not start|stopped/i);
    w.expectNoProblems();
  }, 60_000);

  it("a card counts the packages its launch installs, the default package among them", async () => {
    w.respond(() => undefined);
    await w.open("", "projects");
    // Echo lists none of its own; Bravo two; both take the default package.
    expect(await card("Echo").getByText(/\d+ packages?\b/).textContent()).toBe("1 package");
    expect(await card("Bravo").getByText(/\d+ packages?\b/).textContent()).toBe("3 packages");
    w.expectNoProblems();
  }, 60_000);

  it("the spec field takes creator/package with a version as written or latest, and refuses a range or an unpublished version with its reason before saving", async () => {
    w.respond((cmd, args) => {
      if (cmd === "verify_project_packages") {
        // The registry lists 2024.1 and 2.0.1 only.
        const [spec = ""] = (args as { packageSpecs: string[] }).packageSpecs;
        const pinned = spec.slice(spec.lastIndexOf("@") + 1);
        const listed = ["2024.1", "2.0.1"].includes(pinned);
        return {
          ok: {
            issues: listed ? [] : [{ spec, slug: spec.slice(0, spec.lastIndexOf("@")), pinnedVersion: pinned, kind: "versionUnavailable", latestVersion: "2.1.0" }],
            unchecked: [],
          },
        };
      }
      // Listed first, 2.1.0 is for Houdini 21 only: a spec without a version gets 2.0.1 in a 20.5 project.
      if (cmd === "quarn_get_package_versions") {
        const build = (version: string, houdiniCompat: string | null) => ({ ...INSTALLED_PACKAGES[0], name: "acme/pyro-kit", source: "registry", version, houdiniCompat });
        return { ok: [build("2.1.0", ">=21.0"), build("2.0.1", null), build("2024.1", ">=20.0, <21")] };
      }
      if (cmd === "create_project") {
        const now = new Date().toISOString();
        return { ok: { ...PROJECTS[2], ...(args as { request: object }).request, id: "p-new", lastUsed: now, createdAt: now } };
      }
      return undefined;
    });
    await w.open("", "projects");
    await w.tab.getByRole("button", { name: "New", exact: true }).click();
    const form = w.tab.getByRole("dialog", { name: "New project" });
    await form.getByLabel("Name").fill("Foxtrot");
    await form.getByLabel("Houdini version").fill("20.5.410");
    await form.getByRole("button", { name: "+ Type a spec" }).click();
    const row = form.getByLabel("Package 1", { exact: true });
    expect(await row.getAttribute("placeholder")).toBe("creator/package or creator/package@1.2.3");
    await form.getByText("A package is creator/package, optionally with @ and an exact version (1.2.3) or @latest.").waitFor();
    await row.fill("acme/pyro-kit@^2");
    await form.getByRole("button", { name: "Create project" }).click();
    const problem = form.getByTestId("package-problem");
    await expect.poll(() => problem.textContent()).toBe("“^2” is a version range. A project pins one exact version, such as acme/pyro-kit@1.2.3, or acme/pyro-kit@latest.");
    expect(await row.getAttribute("aria-invalid")).toBe("true");
    await w.snapshot("spec-range-refused");
    expect(w.calls("create_project")).toBe(0);

    // A version as written, semantic or not, is a version; one the registry does not list is named while
    // it is typed, with what a spec without a version would get for the project's Houdini.
    await row.fill("acme/pyro-kit@2.0");
    await expect.poll(() => problem.textContent()).toBe("Version 2.0 is not published. Without a version it gets 2.0.1.");
    await w.snapshot("spec-unpublished-typed");
    await form.getByRole("button", { name: "Create project" }).click();
    await expect.poll(() => problem.textContent()).toBe("Version 2.0 is not published. Without a version it gets 2.0.1.");
    expect(w.calls("create_project")).toBe(0);
    await form.getByRole("button", { name: "+ Type a spec" }).click();
    await form.getByLabel("Package 2", { exact: true }).fill("acme/pyro-kit@latest");
    await row.fill("acme/tool@2024.1");
    await form.getByRole("button", { name: "Create project" }).click();
    await form.waitFor({ state: "detached" });
    expect(((await w.lastArgs("create_project")) as { request: { packageIds: string[] } }).request.packageIds).toEqual(["acme/tool@2024.1", "acme/pyro-kit@latest"]);
    expect(w.sent.filter((m) => m.cmd === "verify_project_packages").map((m) => m.args)).toEqual([
      { packageSpecs: ["acme/pyro-kit@2.0"], targetId: null },
      { packageSpecs: ["acme/tool@2024.1"], targetId: null },
    ]);
    w.expectNoProblems();
  }, 60_000);

  it("the package picker offers the newest version for the project's Houdini and asks before adding one for another", async () => {
    const kit = { name: "acme/pyro-kit", version: "2.1.0", description: "Pyro presets", author: null, source: "registry", compatible: true, houdiniCompat: null, platform: null, createdAt: null };
    w.respond((cmd, args) => {
      const a = args as Record<string, string>;
      if (cmd === "quarn_search_packages") return { ok: [kit] };
      // In the registry's order; 2.2.0-beta and 2.1.0 need Houdini 21.
      if (cmd === "quarn_get_package_versions") return { ok: ["1.9.0", "2.0.1", "2.1.0", "2.2.0-beta.1"].map((version) => ({ ...kit, version })) };
      if (cmd === "quarn_check_compatibility")
        return {
          ok: a.packageVersion?.startsWith("2.1") || a.packageVersion?.startsWith("2.2")
            ? { compatible: false, reason: "Package requires Houdini >=21.0", requiredHoudiniVersion: ">=21.0" }
            : { compatible: true, reason: null, requiredHoudiniVersion: ">=20.0" },
        };
      return undefined;
    });
    await w.open("", "projects");
    await w.tab.getByRole("button", { name: "New", exact: true }).click();
    const form = w.tab.getByRole("dialog", { name: "New project" });
    await form.getByLabel("Houdini version").fill("20.5.410");
    await form.getByRole("button", { name: "+ Search packages…" }).click();
    const picker = w.tab.getByRole("dialog", { name: "Add a package" });
    await picker.getByRole("searchbox", { name: "Search the registry" }).fill("pyro");
    await picker.getByRole("button", { name: /acme\/pyro-kit/ }).click();
    await expect.poll(() => picker.getByLabel("Version").inputValue()).toBe("2.0.1");
    await picker.getByText("✓ Houdini 20.5.410").waitFor();
    expect(await picker.getByLabel("Version").locator("option").allTextContents()).toEqual([
      "2.2.0-beta.1 (needs Houdini >=21.0)",
      "2.1.0 (needs Houdini >=21.0)",
      "2.0.1",
      "1.9.0",
    ]);
    await w.snapshot("picker-newest-compatible");

    await picker.getByLabel("Version").selectOption("2.1.0");
    await picker.getByRole("button", { name: "Add acme/pyro-kit@2.1.0" }).click();
    const ask = w.tab.getByRole("alertdialog", { name: "Add acme/pyro-kit@2.1.0 for another Houdini?" });
    await ask.getByText("2.1.0 needs Houdini >=21.0; this project uses Houdini 20.5.410.").waitFor();
    await w.snapshot("picker-incompatible-asks");
    await ask.getByRole("button", { name: "Cancel" }).click();
    expect(await form.getByLabel("Package 1", { exact: true }).count()).toBe(0);
    await picker.getByRole("button", { name: "Add acme/pyro-kit@2.1.0" }).click();
    await ask.getByRole("button", { name: "Add anyway" }).click();
    await picker.waitFor({ state: "detached" });
    expect(await form.getByLabel("Package 1", { exact: true }).inputValue()).toBe("acme/pyro-kit@2.1.0");
    w.expectNoProblems();
  }, 60_000);

  it("the stepper follows a preparation's events in the order they come, never backwards, on the card and the status line, and the launch after it counts on", async () => {
    const prepare = deferred();
    w.respond((cmd) => {
      if (cmd === "prepare_project") return prepare.promise;
      if (cmd === "launch_project") return "hang";
      return undefined;
    });
    await w.open("", "projects");
    await w.tab.evaluate(() => {
      const seen: string[] = [];
      const texts: string[] = [];
      Object.assign(window, { __steps: seen, __texts: texts });
      const note = () => {
        const step = document.querySelector('article[aria-label="Delta"] [data-testid="phase-step"]')?.textContent ?? "";
        if (step && texts.at(-1) !== step) texts.push(step);
        const line = document.querySelector('[data-testid="progress-line"]')?.textContent ?? "";
        const card = /step (\d+) of 11/.exec(step)?.[1];
        const status = /\((\d+)\/11\)$/.exec(line)?.[1];
        const entry = `${card ?? "-"}/${status ?? "-"}`;
        if (card && seen.at(-1) !== entry) seen.push(entry);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await card("Delta").getByRole("button", { name: "Prepare Delta" }).click();
    // What a preparation that downloads and installs a Linux build sends, in its order.
    const sent: [string, string, number?][] = [
      ["checking", "Checking Houdini installation..."],
      ["fetching_builds", "Finding latest Houdini build..."],
      ["downloading", "Downloading Houdini 21.0...", 40],
      ["downloading", "Downloading Houdini 21.0...", 100],
      ["verifying", "Verifying file integrity...", 100],
      ["downloading", "Download complete", 100],
      ["installing_houdini", "Unpacking houdini-21.0.440-linux_x86_64_gcc11.2.tar.gz..."],
      ["installing_houdini", "Installing Houdini 21.0.440..."],
      ["installing_houdini", "Installation complete", 100],
      ["syncing_packages", "Setting up project..."],
      ["complete", "Project is ready", 100],
    ];
    for (const [phase, message, progress] of sent) {
      await w.event("preparation-progress-event", { projectId: "p-delta", phase, message, ...(progress === undefined ? {} : { progress, bytesDownloaded: progress, totalBytes: 100 }) });
      if (phase === "installing_houdini" && message.startsWith("Installing")) {
        // Each step shows a moment before the next: the card catches up.
        await expect.poll(() => card("Delta").getByTestId("phase-step").textContent(), { timeout: 5_000 }).toBe("Installing Houdini · Installing Houdini 21.0.440... · step 5 of 11");
        await w.snapshot("stepper-installing");
      }
      await w.tab.waitForTimeout(60);
    }
    prepare.resolve({ ok: null });
    await expect.poll(() => w.calls("launch_project"), { timeout: 15_000 }).toBe(1);
    // The launch the click asked for goes on from the preparation's last step, not from a new first one.
    await expect.poll(() => card("Delta").getByTestId("phase-step").textContent(), { timeout: 5_000 }).toBe("Syncing · Starting · step 7 of 11");
    await w.event("launch-progress-event", { projectId: "p-delta", phase: "resolving", message: "Resolving packages..." });
    await expect.poll(() => card("Delta").getByTestId("phase-step").textContent(), { timeout: 5_000 }).toBe("Resolving · Resolving packages... · step 10 of 11");
    const steps = await w.tab.evaluate(() => (window as unknown as { __steps: string[] }).__steps);
    // Card and status line agree at every step, and both only go forward through one count.
    expect(steps).toEqual(["1/1", "2/2", "3/3", "4/4", "5/5", "6/6", "7/7", "10/10"]);
    // The download's last report comes after the check: the check's step says it passed.
    const texts = await w.tab.evaluate(() => (window as unknown as { __texts: string[] }).__texts);
    const checking = texts.filter((t) => t.startsWith("Verifying"));
    expect(checking.at(-1)).toBe("Verifying · Installer verified · step 4 of 11");
    expect(checking.filter((t) => t.includes("Download complete"))).toEqual([]);
    w.expectNoProblems();
  }, 60_000);

  it("a card's note goes when its project is edited, and a team card's when its draft changes, when the scope changes, or after a few seconds", async () => {
    const delta = { ...PROJECTS[1], packageIds: ["acme/pyro-kit@2.0.9"] };
    const harbor = { ...(TEAM_PROJECTS[0] as (typeof TEAM_PROJECTS)[number]), organizationSlug: null, organizationName: null };
    let team = harbor;
    let drafts: unknown[] = [];
    const draftOf = (data: object) => ({ projectId: "tp-1", orgSlug: "acme", teamSlug: "fx", data, updatedAt: new Date().toISOString() });
    w.respond((cmd, args) => {
      const a = args as Record<string, unknown>;
      if (cmd === "get_projects" || cmd === "sync_pull_projects" || cmd === "sync_push_projects") return { ok: [PROJECTS[0], delta, PROJECTS[2]] };
      if (cmd === "prepare_project")
        return { err: { code: "package_error", message: "Could not resolve package acme/pyro-kit@2.0.9: registry error: Version '2.0.9' of package 'acme/pyro-kit' not found in registry" } };
      if (cmd === "update_project") return { ok: { ...delta, ...(a.request as object), updatedAt: new Date().toISOString() } };
      if (cmd === "team_list_my_projects") return { ok: [team] };
      if (cmd === "team_project_draft_list") return { ok: drafts };
      if (cmd === "team_project_draft_save") {
        drafts = [draftOf(a.data as object)];
        return { ok: drafts[0] };
      }
      if (cmd === "team_project_draft_delete") {
        drafts = [];
        return { ok: null };
      }
      if (cmd === "team_update_project") {
        team = { ...team, ...(a.request as object), version: team.version + 1, updatedAt: new Date().toISOString() };
        return { ok: team };
      }
      return undefined;
    });

    // A failed preparation stays until the project is edited into one that can be prepared.
    await w.open("", "projects");
    await card("Delta").getByRole("button", { name: "Prepare Delta" }).click();
    await expect.poll(() => note("Delta").textContent()).toContain("Preparation failed");
    await menu("More actions for Delta", "Edit");
    const form = w.tab.getByRole("dialog", { name: "Edit Delta" });
    // A save the form refuses leaves the note.
    await form.getByLabel("Description").fill("Ocean sim lookdev, second pass");
    await form.getByLabel("Package 1", { exact: true }).fill("acme/pyro-kit@^2");
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.getByText("“^2” is a version range.", { exact: false }).waitFor();
    expect(await note("Delta").count()).toBe(1);
    await form.getByLabel("Package 1", { exact: true }).fill("acme/pyro-kit@2.0.1");
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });
    await note("Delta").waitFor({ state: "detached" });

    // A published draft's note goes with the next draft saved...
    const publish = async () => {
      drafts = [draftOf({ description: "Night version" })];
      await w.open("&scope=acme", "projects");
      await menu("More actions for Harbor", "Publish draft");
      await expect.poll(() => note("Harbor").textContent()).toContain("Published: FX now works from this version.");
    };
    await publish();
    await w.snapshot("published-note");
    await menu("More actions for Harbor", "Edit");
    const edit = w.tab.getByRole("dialog", { name: "Edit Harbor" });
    await edit.getByLabel("Description").fill("Dusk version");
    await edit.getByRole("button", { name: "Save draft" }).click();
    await card("Harbor").getByText("Draft", { exact: true }).waitFor();
    await note("Harbor").waitFor({ state: "detached" });

    // ...with a switch of scope...
    await publish();
    await w.tab.getByRole("button", { name: /^Switch organization scope/ }).click();
    await w.tab.getByRole("menuitem", { name: "Personal" }).click();
    await card("Bravo").waitFor();
    await w.tab.getByRole("button", { name: /^Switch organization scope/ }).click();
    await w.tab.getByRole("menuitem", { name: "Acme Studios" }).click();
    await card("Harbor").waitFor();
    expect(await note("Harbor").count()).toBe(0);

    // ...and by itself, a few seconds on.
    await publish();
    await note("Harbor").waitFor({ state: "detached", timeout: 12_000 });
    w.expectNoProblems(/^error: \[Preparation failed\]/);
  }, 90_000);

  it("a launch without packages says the registry could not be reached and to try again; its note outlives ↻ and goes when the registry answers", async () => {
    const RAW = "Failed to connect to registry: error sending request for url (http://127.0.0.1:9/api/v1/packages/acme/side): Operation timed out after 1501 milliseconds with 0 bytes received";
    const LEFT_OUT = `Houdini launched without acme/side (the package registries could not be asked (${RAW}) and no version is installed)`;
    let registryUp = false;
    let sessions: unknown[] = SESSIONS;
    // Every answer of the service carries a new time stamp, as a sync does.
    const bravo = () => ({ ...PROJECTS[0], packageIds: ["acme/side"], includeDefaultPackage: false, updatedAt: new Date().toISOString() });
    w.respond((cmd) => {
      if (cmd === "get_projects" || cmd === "sync_pull_projects" || cmd === "sync_push_projects") return { ok: [bravo()] };
      if (cmd === "quarn_list_packages") return { ok: [{ ...INSTALLED_PACKAGES[0], name: "side", version: "1.0.0" }] };
      if (cmd === "quarn_get_package_versions")
        return registryUp ? { ok: [{ ...INSTALLED_PACKAGES[0], name: "acme/side", source: "registry", version: "1.0.0" }] } : { err: { code: "package_error", message: RAW } };
      if (cmd === "sessions_list") return { ok: sessions };
      if (cmd === "launch_project")
        return (async () => {
          await w.event("launch-progress-event", { projectId: "p-bravo", phase: "preparing", message: "Setting up project directory..." });
          await w.event("project-packages-missing-event", { projectId: "p-bravo", name: "Bravo", packageCount: 1 });
          sessions = [...SESSIONS, launched(7171)];
          await w.event("launch-progress-event", { projectId: "p-bravo", phase: "complete", message: LEFT_OUT });
          return answer(7171);
        })() as never;
      return undefined;
    });
    await w.open("", "projects");
    await card("Bravo").getByRole("button", { name: "Launch Bravo" }).click();
    const said = "acme/side: the package registry could not be reached and no version is installed. Try again when it answers.";
    await expect.poll(() => note("Bravo").textContent()).toContain(`Launched without packages: ${said}`);
    expect(await note("Bravo").textContent()).not.toContain("http://");
    await expect.poll(() => w.tab.locator("footer").textContent()).toContain("launched without its packages");
    expect(await w.tab.locator("footer").textContent()).not.toContain("Prepare the project");
    // The backend's own words stay behind Details.
    await note("Bravo").getByRole("button", { name: "Details" }).click();
    await note("Bravo").getByText(LEFT_OUT).waitFor();
    await w.snapshot("launched-without-unreachable");

    // ↻ brings the service's new time stamps and asks the registry again, which still does not answer: the note stays.
    const asked = w.calls("quarn_get_package_versions");
    await w.tab.getByRole("button", { name: "Refresh all data & check for updates" }).click();
    await expect.poll(() => w.calls("quarn_get_package_versions")).toBeGreaterThan(asked);
    await w.tab.waitForTimeout(500);
    expect(await note("Bravo").textContent()).toContain(said);

    // Once it answers, the note is out of date.
    registryUp = true;
    await w.tab.getByRole("button", { name: "Refresh all data & check for updates" }).click();
    await note("Bravo").waitFor({ state: "detached" });
    w.expectNoProblems();
  }, 60_000);

  it("the spec field says a yanked version is yanked and still saves it; a card names an exact pin's build that does not suit its Houdini", async () => {
    const build = (version: string, houdiniCompat: string | null) => ({ ...INSTALLED_PACKAGES[0], name: "acme/pyro-kit", source: "registry", version, houdiniCompat });
    let projects: unknown[] = [{ ...PROJECTS[0], packageIds: ["acme/pyro-kit@2.1.0"], includeDefaultPackage: false }];
    w.respond((cmd, args) => {
      if (cmd === "get_projects" || cmd === "sync_pull_projects" || cmd === "sync_push_projects") return { ok: projects };
      if (cmd === "quarn_list_packages") return { ok: [{ ...INSTALLED_PACKAGES[0], name: "pyro-kit", version: "2.1.0" }] };
      if (cmd === "quarn_get_package_versions") return { ok: [build("2.1.0", ">=21.0"), build("2.0.1", null)] };
      if (cmd === "verify_project_packages") {
        const [spec = ""] = (args as { packageSpecs: string[] }).packageSpecs;
        const yanked = spec === "acme/pyro-kit@2.0.0";
        return { ok: { issues: yanked ? [{ spec, slug: "acme/pyro-kit", pinnedVersion: "2.0.0", kind: "versionYanked", latestVersion: "2.1.0" }] : [], unchecked: [] } };
      }
      if (cmd === "create_project") {
        const now = new Date().toISOString();
        const created = { ...PROJECTS[2], ...(args as { request: object }).request, id: "p-new", lastUsed: now, createdAt: now };
        projects = [...projects, created];
        return { ok: created };
      }
      return undefined;
    });
    await w.open("", "projects");
    await card("Bravo").getByTestId("unsuited").getByText("acme/pyro-kit 2.1.0 does not suit Houdini 20.5.410: that build is for Houdini >=21.0, so Houdini leaves it off.").waitFor();
    await w.snapshot("exact-pin-unsuited");

    await w.tab.getByRole("button", { name: "New", exact: true }).click();
    const form = w.tab.getByRole("dialog", { name: "New project" });
    await form.getByLabel("Name").fill("Golf");
    await form.getByLabel("Houdini version").fill("20.5.410");
    await form.getByRole("button", { name: "+ Type a spec" }).click();
    await form.getByLabel("Package 1", { exact: true }).fill("acme/pyro-kit@2.0.0");
    const warning = form.getByTestId("package-warning");
    await expect.poll(() => warning.textContent()).toBe("Version 2.0.0 is yanked: its author withdrew it. Without a version it gets 2.0.1.");
    expect(await form.getByLabel("Package 1", { exact: true }).getAttribute("aria-invalid")).toBeNull();
    await w.snapshot("spec-yanked-typed");
    await form.getByRole("button", { name: "Create project" }).click();
    await form.waitFor({ state: "detached" });
    expect(((await w.lastArgs("create_project")) as { request: { packageIds: string[] } }).request.packageIds).toEqual(["acme/pyro-kit@2.0.0"]);
    w.expectNoProblems();
  }, 60_000);

  it("headings come in order in every view of cards, and a long build console scrolls from the keyboard", async () => {
    const build = deferred();
    w.respond((cmd) => (cmd === "build_dev_packages" ? build.promise : undefined));
    for (const [query, view] of [
      ["", "projects"],
      ["&scope=acme", "projects"],
      ["&scope=acme", "teams"],
    ] as const) {
      await w.open(query, view);
      if (view === "teams") await w.tab.getByRole("button", { name: /FX/ }).first().click();
      expect(await accessibilityFaults(w.tab, ["heading-order", "page-has-heading-one"]), `${view}${query}`).toEqual([]);
    }
    await w.open("", "projects");
    const headings = await w.tab.locator("main h1, main h2, main h3").evaluateAll((hs) => hs.map((h) => `${h.tagName} ${h.textContent}`));
    expect(headings.slice(0, 4)).toEqual(["H1 Projects", "H2 Your projects", "H3 Bravo", "H3 Delta"]);

    await menu("More actions for Bravo", "Configure…");
    const panel = w.tab.getByRole("dialog", { name: "Configure Bravo" });
    await panel.getByRole("button", { name: "Build now" }).click();
    await w.event("dev-build-start", { packages: 1, profile: "release", seq: 1 });
    for (let i = 1; i <= 60; i++) await w.event("dev-build-line", { stream: "stdout", text: `[${i}/60] Compiling src/solver_${i}.cpp`, seq: i + 1 });
    const log = panel.getByRole("log", { name: "Build output" });
    await log.getByText("[60/60] Compiling src/solver_60.cpp").waitFor();
    expect(await log.evaluate((e) => e.scrollHeight > e.clientHeight)).toBe(true);
    expect(await accessibilityFaults(w.tab, ["scrollable-region-focusable"])).toEqual([]);
    await log.focus();
    await w.tab.keyboard.press("Home");
    await expect.poll(() => log.evaluate((e) => e.scrollTop)).toBe(0);
    await w.tab.keyboard.press("PageDown");
    await expect.poll(() => log.evaluate((e) => e.scrollTop)).toBeGreaterThan(0);
    await log.scrollIntoViewIfNeeded();
    await w.snapshot("build-console-focused");
    build.resolve({ ok: { ran: true, success: true, packagesBuilt: 1, failedPackage: null, logPath: null, seq: 62 } });
    w.expectNoProblems();
  }, 60_000);
});
