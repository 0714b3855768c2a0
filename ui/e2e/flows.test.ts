// @vitest-environment node
// The window's flows beyond the lists, in Chromium at the window's size against a fake backend:
// a project's Configure panel, the edition and the package picker in the project form, team
// projects with drafts, team settings, New package and Publish, a project's linked packages,
// installing Houdini from SideFX, locating an install, debug symbols, and restarting a session.
// Each state is photographed into test-results/flows/ and scanned for accessibility faults.

import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { PROJECTS, SESSIONS, TEAM_PROJECTS } from "./fixtures";
import { CHROMIUM } from "./harness";
import { deferred, startedWindowSession, type Answer } from "./windowSession";

const NOW = new Date().toISOString();

describe.skipIf(!existsSync(CHROMIUM))("the window's flows in Chromium", () => {
  const w = startedWindowSession("flows");

  const menu = async (label: string, item: string) => {
    await w.tab.getByRole("button", { name: label }).click();
    await w.tab.getByRole("menuitem", { name: item }).click();
  };

  it("Configure runs and cancels a project's scripts, checks its packages, builds its dev packages with the console and launches under a profiler", async () => {
    const build = deferred();
    w.respond((cmd) => {
      if (cmd === "get_project_scripts")
        return {
          ok: [
            {
              packageName: "acme/pyro-kit",
              packageVersion: "2.0.1",
              scripts: [
                { name: "bake", command: "python bake.py", label: "Bake caches", description: "Bakes the pyro caches" },
                { name: "export", command: "python export.py", label: "Export USD", description: null },
              ],
            },
          ],
        };
      if (cmd === "run_project_script") return { ok: { success: true } };
      if (cmd === "verify_project_packages")
        return { ok: { issues: [{ spec: "acme/pyro-kit@2.0.1", slug: "acme/pyro-kit", pinnedVersion: "2.0.1", kind: "versionYanked", latestVersion: "2.0.2" }], unchecked: [] } };
      if (cmd === "quarn_discover_packages")
        return { ok: { envVars: [{ key: "PYRO_CACHE", method: "set", value: "$HIP/cache", packageName: "acme/pyro-kit", required: true }], hooks: { "acme/pyro-kit": ["vo_setup"] } } };
      if (cmd === "build_dev_packages") return build.promise;
      if (cmd === "launch_project") return "hang";
      return undefined;
    });
    await w.open("", "projects");
    await menu("More actions for Bravo", "Configure…");
    const panel = w.tab.getByRole("dialog", { name: "Configure Bravo" });
    await panel.getByText("Bake caches").waitFor();
    await w.snapshot("configure-scripts");

    await panel.getByRole("button", { name: "Run Bake caches" }).click();
    expect(await w.lastArgs("run_project_script")).toEqual({ projectId: "p-bravo", packageName: "acme/pyro-kit", scriptName: "bake" });
    await panel.getByRole("button", { name: "Cancel Bake caches" }).click();
    expect(await w.lastArgs("cancel_project_script")).toEqual({ projectId: "p-bravo", packageName: "acme/pyro-kit", scriptName: "bake" });
    await w.event("script-finished-event", { projectId: "p-bravo", packageName: "acme/pyro-kit", scriptName: "bake", exitCode: null, success: false });
    await panel.getByText("Cancelled").waitFor();
    await panel.getByRole("button", { name: "Run Export USD" }).click();
    await panel.getByRole("button", { name: "Cancel Export USD" }).waitFor();
    // Another project's script ending changes nothing here.
    await w.event("script-finished-event", { projectId: "p-delta", packageName: "acme/pyro-kit", scriptName: "export", exitCode: 0, success: true });
    await w.event("script-finished-event", { projectId: "p-bravo", packageName: "acme/pyro-kit", scriptName: "export", exitCode: 0, success: true });
    await panel.getByText("Finished").waitFor();

    await panel.getByRole("button", { name: "Check packages" }).click();
    await panel.getByText("Version 2.0.1 is yanked: its author withdrew it. Without a version it gets 2.0.2.").waitFor();
    expect(await w.lastArgs("verify_project_packages")).toEqual({ packageSpecs: PROJECTS[0]?.packageIds, targetId: "p-bravo" });
    await panel.getByRole("button", { name: "Show declared variables" }).click();
    await panel.getByText("PYRO_CACHE").waitFor();
    await w.snapshot("configure-packages");

    await panel.getByRole("radio", { name: "Debug" }).click();
    expect(await w.lastArgs("set_dev_build_profile")).toEqual({ projectId: "p-bravo", profile: "debug" });
    await panel.getByRole("button", { name: "Build now" }).click();
    expect(await w.lastArgs("build_dev_packages")).toEqual({ projectId: "p-bravo", profile: "debug" });
    await w.event("dev-build-start", { packages: 1, profile: "debug", seq: 1 });
    await w.event("dev-build-line", { stream: "stdout", text: "cmake --build build --config Debug", seq: 2 });
    await w.event("dev-build-line", { stream: "stderr", text: "warning: unused variable 'seed'", seq: 3 });
    await panel.getByRole("log", { name: "Build output" }).getByText("warning: unused variable 'seed'").waitFor();
    await panel.getByRole("log", { name: "Build output" }).scrollIntoViewIfNeeded();
    await w.snapshot("configure-dev-build");
    await w.event("dev-build-outcome", { ran: true, success: true, packagesBuilt: 1, failedPackage: null, logPath: "/logs/build/build-p-bravo.log", seq: 4 });
    build.resolve({ ok: { ran: true, success: true, packagesBuilt: 1, failedPackage: null, logPath: "/logs/build/build-p-bravo.log", seq: 4 } });
    await panel.getByText("Built 1 package.").waitFor();

    await panel.getByRole("button", { name: "Launch with profiler" }).click();
    expect(await w.lastArgs("launch_project")).toEqual({ projectId: "p-bravo", useDevOverrides: false, profiler: { kind: "nsys", program: null } });
    await panel.waitFor({ state: "detached" });
    // The card now says its dev launches build debug.
    await w.tab.locator('article[aria-label="Bravo"]').getByText("debug build").waitFor();
    w.expectNoProblems();
  }, 90_000);

  it("Configure of a project not prepared yet says so, with no failure, and offers Prepare; its scripts list has its loading and empty states", async () => {
    let scripts: Answer = "hang";
    w.respond((cmd) => {
      if (cmd === "get_project_scripts") return scripts;
      if (cmd === "prepare_project") return "hang";
      return undefined;
    });
    await w.open("", "projects");
    await menu("More actions for Echo", "Configure…");
    const panel = w.tab.getByRole("dialog", { name: "Configure Echo" });
    await panel.locator('[data-testid="project-scripts"] [data-state="loading"]').waitFor();
    await w.snapshot("configure-scripts-loading");
    await w.tab.keyboard.press("Escape");
    scripts = { ok: [{ packageName: "acme/wave-tools", packageVersion: "1.2.3", scripts: [] }] };
    await menu("More actions for Echo", "Configure…");
    await panel.locator('[data-testid="project-scripts"] [data-state="empty"]').waitFor();
    expect(await panel.getByText("This project uses no packages. Add some in Edit.").count()).toBe(1);
    await w.snapshot("configure-scripts-empty");
    await w.tab.keyboard.press("Escape");
    scripts = { err: { code: "houdini_error", message: "Project has not been prepared yet. Please prepare the project first." } };
    await menu("More actions for Echo", "Configure…");
    await panel.locator('[data-testid="project-scripts"] [data-state="empty"]').getByText("This project is not prepared yet.", { exact: false }).waitFor();
    await w.snapshot("configure-scripts-not-prepared");
    await panel.getByRole("button", { name: "Prepare project" }).click();
    expect(await w.lastArgs("prepare_project")).toEqual({ projectId: "p-echo" });
    w.expectNoProblems();
  }, 60_000);

  it("the project form picks the edition, finds a package by search with its version and a compatibility mark, and runs a package's setup", async () => {
    const ocean = { name: "acme/ocean-kit", version: "3.1.0", description: "Ocean spectra and foam", author: null, source: "registry", compatible: true, houdiniCompat: null, platform: null, createdAt: null };
    w.respond((cmd, args) => {
      const a = args as Record<string, string>;
      if (cmd === "quarn_search_packages") {
        if (a.query === "slow") return "hang";
        if (a.query === "nothing") return { ok: [] };
        if (a.query === "broken") return { err: { code: "network_error", message: "The registry did not answer (connection refused)" } };
        // One registry entry per version: the list shows each package once, at its newest.
        return { ok: [{ ...ocean, version: "3.0.0" }, ocean, { ...ocean, name: "acme/ocean-lite", description: null }, { ...ocean, version: "2.10.1" }] };
      }
      if (cmd === "sidefx_list_builds")
        return {
          ok: {
            versions: {
              "20.5": { pythonVersion: null, builds: [{ build: "410", date: "", release: "gold", status: "production" }, { build: "550", date: "", release: "gold", status: "production" }] },
              "21.0": { pythonVersion: null, builds: [{ build: "440", date: "", release: "gold", status: "production" }] },
            },
            platform: "linux",
            cachedAt: "",
          },
        };
      if (cmd === "quarn_get_package_versions") return { ok: ["3.0.0", "3.1.0", "2.10.1"].map((version) => ({ ...ocean, version })) };
      if (cmd === "quarn_check_compatibility")
        return {
          ok:
            a.packageVersion === "3.1.0"
              ? { compatible: false, reason: "acme/ocean-kit 3.1.0 requires Houdini >=21.0", requiredHoudiniVersion: ">=21.0" }
              : { compatible: true, reason: null, requiredHoudiniVersion: null },
        };
      if (cmd === "update_project") return { ok: { ...PROJECTS[0], ...(args as { request: object }).request } };
      if (cmd === "quarn_discover_packages") return { ok: { envVars: [], hooks: { "acme/pyro-kit": ["vo_install", "vo_setup"], "acme/wave-tools": ["vo_enable"] } } };
      if (cmd === "package_run_vo_setup")
        return { ok: { envVars: { PYRO_CACHE: { value: "/cache/pyro", method: "set" }, HOUDINI_OTLSCAN_PATH: { value: "/studio/otls", method: "prepend" } } } };
      return undefined;
    });
    await w.open("", "projects");
    await w.tab.locator('article[aria-label="Bravo"]').getByText("Houdini 20.5.410 · FX").waitFor();
    await menu("More actions for Bravo", "Edit");
    const form = w.tab.getByRole("dialog", { name: "Edit Bravo" });
    expect(await form.getByLabel("Houdini edition").inputValue()).toBe("fx");
    // The version field offers the installed builds first, then the builds service's, each marked.
    await expect
      .poll(() => w.tab.locator("#installed-houdini-versions option").evaluateAll((options) => options.map((o) => o.textContent)))
      .toEqual(["20.5.410 · installed", "20.0.724 · installed", "21.0.440 · available from SideFX", "20.5.550 · available from SideFX"]);
    await form.getByLabel("Houdini edition").selectOption("indie");

    await form.getByRole("button", { name: "+ Search packages…" }).click();
    const picker = w.tab.getByRole("dialog", { name: "Add a package" });
    const search = picker.getByRole("searchbox", { name: "Search the registry" });
    await search.fill("slow");
    await picker.locator('[data-state="loading"]').waitFor();
    await w.snapshot("package-picker-loading");
    await search.fill("nothing");
    await picker.getByText("No package matches “nothing”.").waitFor();
    await w.snapshot("package-picker-empty");
    await search.fill("broken");
    await picker.getByText("The registry did not answer (connection refused)").waitFor();
    await w.snapshot("package-picker-error");
    await search.fill("ocean");
    const found = picker.getByRole("list", { name: "Packages found" }).getByRole("button");
    await expect.poll(() => found.allTextContents()).toEqual(["acme/ocean-kit3.1.0Ocean spectra and foam", "acme/ocean-lite3.1.0"]);
    await picker.getByRole("button", { name: /acme\/ocean-kit/ }).click();
    await expect.poll(() => picker.locator('[aria-pressed="true"]').count()).toBe(1);
    await w.snapshot("package-picker-found");
    // The newest that suits the project's Houdini: 3.1.0 needs a newer one.
    await expect.poll(() => picker.getByLabel("Version").inputValue()).toBe("3.0.0");
    await picker.getByText("✓ Houdini 20.5.410").waitFor();
    expect(await w.lastArgs("quarn_check_compatibility")).toEqual({ packageName: "acme/ocean-kit", packageVersion: "3.0.0", houdiniVersion: "20.5.410" });
    await w.snapshot("package-picker-compatible");
    await picker.getByLabel("Version").selectOption("3.1.0");
    await picker.getByText("✗ needs Houdini >=21.0").waitFor();
    await w.snapshot("package-picker-incompatible");
    await picker.getByLabel("Version").selectOption("3.0.0");
    await picker.getByRole("button", { name: "Add acme/ocean-kit@3.0.0" }).click();
    await picker.waitFor({ state: "detached" });
    expect(await form.getByLabel("Package 3", { exact: true }).inputValue()).toBe("acme/ocean-kit@3.0.0");

    // The package's own setup fills the project's variables.
    await form.getByRole("button", { name: "Package setups…" }).click();
    await form.getByRole("button", { name: "Configure acme/pyro-kit" }).click();
    await form.getByText("acme/pyro-kit set 2 variables.").waitFor();
    expect(await w.lastArgs("package_run_vo_setup")).toEqual({ source: { type: "installed", name: "acme/pyro-kit", version: "2.0.1" } });
    expect(await form.getByLabel("Variable 1 name").inputValue()).toBe("PYRO_CACHE");
    expect(await form.getByLabel("Variable 2 method").inputValue()).toBe("prepend");
    await w.snapshot("project-form-package-setup");

    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });
    expect(((await w.lastArgs("update_project")) as { request: { envVars: Record<string, string> } }).request.envVars).toEqual({ PYRO_CACHE: "/cache/pyro", HOUDINI_OTLSCAN_PATH: "/studio/otls" });
    expect(((await w.lastArgs("update_project")) as { request: { packageIds: string[] } }).request.packageIds).toEqual([...(PROJECTS[0]?.packageIds ?? []), "acme/ocean-kit@3.0.0"]);
    expect(await w.lastArgs("set_project_houdini_edition")).toEqual({ projectId: "p-bravo", edition: "indie" });
    await w.tab.locator('article[aria-label="Bravo"]').getByText("Houdini 20.5.410 · Indie").waitFor();
    w.expectNoProblems();
  }, 60_000);

  it("team projects: New for an admin's team, Edit saves a draft, Publish sends it and drops it, Alt+Down reorders, Delete asks once", async () => {
    // An organization's own listing names no organization on its projects: they are the scope's.
    const harbor = { ...(TEAM_PROJECTS[0] as (typeof TEAM_PROJECTS)[number]), organizationSlug: null, organizationName: null };
    const quay = { ...harbor, id: "tp-2", name: "Quay", description: "Dockside lookdev", sortOrder: 1 };
    let drafts: unknown[] = [];
    w.respond((cmd, args) => {
      const a = args as Record<string, unknown>;
      if (cmd === "team_list_my_projects") return { ok: [harbor, quay] };
      if (cmd === "team_project_draft_list") return { ok: drafts };
      if (cmd === "team_create_project") return { ok: { ...harbor, id: "tp-3", name: (a.request as { name: string }).name } };
      if (cmd === "team_project_draft_save") {
        drafts = [{ projectId: a.projectId, orgSlug: a.orgSlug, teamSlug: a.teamSlug, data: a.data, updatedAt: NOW }];
        return { ok: drafts[0] };
      }
      if (cmd === "team_project_draft_delete") {
        drafts = [];
        return { ok: null };
      }
      if (cmd === "team_update_project") return { ok: { ...harbor, ...(a.request as object) } };
      return undefined;
    });
    await w.open("&scope=acme", "projects");
    await w.tab.getByRole("button", { name: "New", exact: true }).click();
    const create = w.tab.getByRole("dialog", { name: "New team project" });
    // Only the teams the user runs: FX, not Lighting.
    await expect.poll(() => create.getByLabel("Team").locator("option").allTextContents()).toEqual(["FX"]);
    await create.getByLabel("Name").fill("Pier");
    await create.getByLabel("Houdini version").fill("20.5.410");
    await w.snapshot("team-project-new");
    await create.getByRole("button", { name: "Create team project" }).click();
    await create.waitFor({ state: "detached" });
    expect(await w.lastArgs("team_create_project")).toMatchObject({ orgSlug: "acme", teamSlug: "fx", teamName: "FX", request: { name: "Pier", houdiniVersion: "20.5.410" } });

    await menu("More actions for Harbor", "Edit");
    const edit = w.tab.getByRole("dialog", { name: "Edit Harbor" });
    await edit.getByLabel("Description").fill("Harbour set, night version");
    await edit.getByRole("button", { name: "Save draft" }).click();
    await edit.waitFor({ state: "detached" });
    expect(await w.lastArgs("team_project_draft_save")).toEqual({
      projectId: "tp-1",
      orgSlug: "acme",
      teamSlug: "fx",
      data: { name: "Harbor", description: "Harbour set, night version", houdiniVersion: "20.5.410", packageIds: ["acme/wave-tools@1.2.3"], envVars: {}, envVarMethods: {}, includeDefaultPackage: true },
    });
    const card = w.tab.locator('article[aria-label="Harbor"]');
    await card.getByText("Draft", { exact: true }).waitFor();
    await card.getByText("Harbour set, night version").waitFor();
    await w.snapshot("team-project-draft");

    await menu("More actions for Harbor", "Publish draft");
    await card.getByText("Draft", { exact: true }).waitFor({ state: "detached" });
    // It ends with a word on the card and on the status line.
    await expect.poll(() => card.locator('[data-outcome="success"]').textContent()).toContain("Published: FX now works from this version.");
    await w.tab.locator("footer").getByText("Published Harbor to FX").waitFor();
    await w.snapshot("team-project-published");
    expect(await w.lastArgs("team_update_project")).toEqual({
      orgSlug: "acme",
      teamSlug: "fx",
      teamName: "FX",
      projectId: "tp-1",
      request: { name: "Harbor", description: "Harbour set, night version", houdiniVersion: "20.5.410", packageIds: ["acme/wave-tools@1.2.3"], envVars: {}, envVarMethods: {}, includeDefaultPackage: true },
    });
    expect(await w.lastArgs("team_project_draft_delete")).toEqual({ projectId: "tp-1" });

    await card.focus();
    await w.tab.keyboard.press("Alt+ArrowDown");
    expect(await w.lastArgs("team_reorder_projects")).toEqual({ orgSlug: "acme", teamSlug: "fx", orderedIds: ["tp-2", "tp-1"] });
    await expect.poll(() => w.tab.locator('ul[aria-label="Team projects"] article').evaluateAll((cards) => cards.map((c) => c.getAttribute("aria-label")))).toEqual(["Quay", "Harbor"]);
    // Dragging Harbor onto Quay puts it back in front.
    await card.dragTo(w.tab.locator('article[aria-label="Quay"]'));
    await expect.poll(() => (w.sent.filter((m) => m.cmd === "team_reorder_projects").at(-1)?.args as { orderedIds: string[] }).orderedIds).toEqual(["tp-1", "tp-2"]);

    // A new draft discarded after one question: the team's copy shows again.
    await menu("More actions for Harbor", "Edit");
    await edit.getByLabel("Description").fill("Harbour set, dusk");
    await edit.getByRole("button", { name: "Save draft" }).click();
    await card.getByText("Harbour set, dusk").waitFor();
    await menu("More actions for Harbor", "Discard draft");
    await w.tab.getByRole("alertdialog", { name: "Discard the draft of Harbor?" }).waitFor();
    await w.snapshot("team-project-discard");
    await w.tab.getByRole("button", { name: "Discard", exact: true }).click();
    await expect.poll(() => w.calls("team_project_draft_delete")).toBe(2);
    await card.getByText("Draft", { exact: true }).waitFor({ state: "detached" });

    await menu("More actions for Quay", "Delete");
    await w.tab.getByRole("alertdialog", { name: "Delete team project Quay?" }).waitFor();
    await w.snapshot("team-project-delete");
    await w.tab.getByRole("button", { name: "Delete", exact: true }).click();
    expect(await w.lastArgs("team_delete_project")).toEqual({ orgSlug: "acme", teamSlug: "fx", projectId: "tp-2" });
    w.expectNoProblems();
  }, 60_000);

  it("a team's admins rename it and delete it after one question; members get no such menu", async () => {
    w.respond((cmd, args) => {
      const a = args as { request?: Record<string, unknown> };
      if (cmd === "team_update") return { ok: { id: "t-fx", slug: "fx", ...a.request, memberCount: 5, role: "admin", sampleMembers: [], createdAt: null, updatedAt: null } };
      return undefined;
    });
    await w.open("&scope=acme", "teams");
    expect(await w.tab.getByRole("button", { name: "Team actions for Lighting" }).count()).toBe(0);
    await menu("Team actions for FX", "Edit team…");
    const dialog = w.tab.getByRole("dialog", { name: "Edit FX" });
    await dialog.getByLabel("Name").fill("FX & Pyro");
    await w.snapshot("team-edit");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await w.lastArgs("team_update")).toEqual({ orgSlug: "acme", teamSlug: "fx", request: { name: "FX & Pyro", description: "Destruction and pyro", isPrivate: false } });
    await w.tab.getByText("FX & Pyro", { exact: true }).waitFor();
    await menu("Team actions for FX & Pyro", "Delete team");
    await w.tab.getByRole("alertdialog", { name: "Delete team FX & Pyro?" }).waitFor();
    await w.snapshot("team-delete");
    await w.tab.getByRole("button", { name: "Delete", exact: true }).click();
    expect(await w.lastArgs("team_delete")).toEqual({ orgSlug: "acme", teamSlug: "fx" });
    await expect.poll(() => w.tab.getByText("FX & Pyro", { exact: true }).count()).toBe(0);
    w.expectNoProblems();
  }, 60_000);

  const PACK = {
    archivePath: "/home/ada/.vostrelle/archives/ada-ocean-kit-0.1.0.zip",
    sha256: "3f0a1c9e5b7d2a4f6e8c0b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a",
    signature: "untrusted comment: signature\nRWQ...",
    keyId: "A1B2C3D4E5F60708",
    name: "ada/ocean-kit",
    version: "0.1.0",
    sizeBytes: 5_400_000,
  };
  const MANIFEST = { path: "ada/ocean-kit", name: "Ocean Kit", version: "0.1.0", description: "Ocean spectra", houdiniMin: "20.5", houdiniMax: null };
  const STORAGE = [
    { id: "st-1", type: "s3", name: "Studio bucket", endpointUrl: null, bucket: "ada-releases", region: null, pathPrefix: null, publicUrlBase: null, providerUsername: null, createdAt: null, updatedAt: null },
    { id: "st-2", type: "sidefx", name: "SideFX store", endpointUrl: null, bucket: null, region: null, pathPrefix: null, publicUrlBase: null, providerUsername: "ada", createdAt: null, updatedAt: null },
  ];

  it("New package scaffolds a folder, links it to a project, then Publish packs, uploads with its bytes and registers the version", async () => {
    const upload = deferred();
    w.respond((cmd, args) => {
      const a = args as Record<string, unknown>;
      if (cmd === "plugin:dialog|open") return { ok: "/home/ada/dev/ocean-kit" };
      if (cmd === "quarn_validate_local_package") return { ok: { name: "ocean-kit", identifier: "", version: "", description: null, path: a.path, hasManifest: false } };
      if (cmd === "quarn_init_package") return { ok: { name: a.name, identifier: a.packagePath, version: a.version, description: a.description, path: a.path, hasManifest: true } };
      if (cmd === "add_dev_package") return { ok: { name: a.name, targetId: a.targetId, path: a.path, createdAt: NOW } };
      if (cmd === "quarn_read_package_manifest") return { ok: MANIFEST };
      if (cmd === "quarn_pack_package") return { ok: PACK };
      if (cmd === "list_storage") return { ok: STORAGE };
      if (cmd === "creator_create_package") return { ok: { path: "ada/ocean-kit", title: "Ocean Kit", status: "draft", shortDescription: "Ocean spectra", richDescription: null, createdAt: NOW, updatedAt: NOW, thumbnailUrl: null } };
      if (cmd === "upload_to_storage") return upload.promise;
      return undefined;
    });
    await w.open("", "packages");
    await w.tab.getByRole("button", { name: "New package" }).first().click();
    const dialog = w.tab.getByRole("dialog", { name: "New package" });
    await w.snapshot("new-package-pick");
    await dialog.getByRole("button", { name: "Choose folder…" }).click();
    await expect.poll(() => dialog.getByLabel("Package path").inputValue()).toBe("ada/ocean-kit");
    await dialog.getByLabel("Package path").fill("ocean kit");
    await dialog.getByLabel("Name", { exact: true }).fill("Ocean Kit");
    await dialog.getByLabel("Description").fill("Ocean spectra");
    // A blank range is not "any Houdini": the manifest's default admits Houdini 21 only.
    expect(await dialog.getByTestId("houdini-range-hint").textContent()).toBe("Left blank, the manifest gets ^21: Houdini 21 only, not 20.x or 22.");
    await w.snapshot("new-package-form");
    await dialog.getByLabel("Houdini from").fill("20.5");
    expect(await dialog.getByTestId("houdini-range-hint").textContent()).toBe("The manifest gets >=20.5.");
    await dialog.getByRole("button", { name: "Create package" }).click();
    await dialog.getByText("Write it as creator/name, e.g. ada/wave-tools").waitFor();
    await w.snapshot("new-package-invalid");
    expect(w.calls("quarn_init_package")).toBe(0);
    await dialog.getByLabel("Package path").fill("ada/ocean-kit");
    await dialog.getByRole("button", { name: "Create package" }).click();
    await dialog.getByText("✓ ada/ocean-kit@0.1.0 is ready in /home/ada/dev/ocean-kit").waitFor();
    expect(await w.lastArgs("quarn_init_package")).toEqual({
      path: "/home/ada/dev/ocean-kit",
      packagePath: "ada/ocean-kit",
      name: "Ocean Kit",
      version: "0.1.0",
      description: "Ocean spectra",
      houdiniMin: "20.5",
      houdiniMax: null,
      bare: false,
    });
    await dialog.getByRole("button", { name: "Link to project" }).click();
    expect(await w.lastArgs("add_dev_package")).toEqual({ name: "ada/ocean-kit", path: "/home/ada/dev/ocean-kit", targetId: "p-bravo" });
    await w.snapshot("new-package-ready");

    await dialog.getByRole("button", { name: "Publish…" }).click();
    const publish = w.tab.getByRole("dialog", { name: "Publish a package" });
    await publish.getByText("ada/ocean-kit").first().waitFor();
    await publish.getByRole("button", { name: "Pack" }).click();
    await publish.getByText("5.1 MB").waitFor();
    await publish.getByText("A1B2C3D4E5F60708").waitFor();
    await publish.getByLabel("What changed").fill("First release");
    await w.snapshot("publish-packed");
    await publish.getByRole("button", { name: "Publish", exact: true }).click();
    expect(await w.lastArgs("creator_create_package")).toEqual({ request: { title: "Ocean Kit", shortDescription: "Ocean spectra", richDescription: null, organization: null } });
    expect(await w.lastArgs("upload_to_storage")).toEqual({ storageId: "st-1", archivePath: PACK.archivePath, filename: "ada-ocean-kit-0.1.0.zip" });
    await w.event("upload-progress-event", { sentBytes: 2_097_152, totalBytes: 5_400_000 });
    await publish.getByText("2.0 MB of 5.1 MB · 38%").waitFor();
    expect(await publish.getByRole("progressbar", { name: "Upload" }).getAttribute("aria-valuenow")).toBe("38");
    // The status line repeats it.
    expect(await w.tab.getByTestId("transfer-line").textContent()).toBe("Publishing ada/ocean-kit@0.1.0: Uploading the archive (38%) · 2.0 MB of 5.1 MB");
    await w.snapshot("publish-uploading");
    upload.resolve({ ok: { url: "https://ada-releases.s3.test/ada/ocean-kit/0.1.0.zip", bucket: "ada-releases", key: "ada/ocean-kit/0.1.0.zip" } });
    await publish.getByText("✓ ada/ocean-kit@0.1.0 is published.").waitFor();
    expect(await w.lastArgs("creator_register_version")).toEqual({
      request: {
        packagePath: "ada/ocean-kit",
        versionNumber: "0.1.0",
        archiveUrl: "https://ada-releases.s3.test/ada/ocean-kit/0.1.0.zip",
        sha256: PACK.sha256,
        signature: PACK.signature,
        keyId: PACK.keyId,
        changelog: "First release",
        houdiniMin: "20.5",
        houdiniMax: null,
      },
    });
    await w.snapshot("publish-done");
    w.expectNoProblems();
  }, 90_000);

  it("publishing to the SideFX store of a package already in the catalogue lists the service's blockers", async () => {
    w.respond((cmd) => {
      if (cmd === "plugin:dialog|open") return { ok: "/home/ada/dev/wave-tools" };
      if (cmd === "quarn_read_package_manifest") return { ok: { ...MANIFEST, path: "ada/wave-tools", name: "Wave Tools", version: "1.3.0" } };
      if (cmd === "quarn_pack_package") return { ok: { ...PACK, name: "ada/wave-tools", version: "1.3.0" } };
      if (cmd === "list_storage") return { ok: STORAGE };
      if (cmd === "upload_to_sidefx_storage") return { ok: { url: "https://packages.sidefx.test/ada/wave-tools", bucket: "", key: "" } };
      if (cmd === "creator_register_version")
        return {
          err: {
            code: "validation_error",
            message: "Package cannot be published",
            details: { kind: "package_not_publishable", blockers: [{ path: "otls/wave.hda", slug: "wave_solver", reason: "the asset is saved with a non-commercial licence" }] },
          },
        };
      return undefined;
    });
    await w.open("", "packages");
    await w.tab.getByRole("button", { name: "Publish…" }).click();
    const publish = w.tab.getByRole("dialog", { name: "Publish a package" });
    await publish.getByRole("button", { name: "Choose folder…" }).click();
    await publish.getByRole("button", { name: "Pack" }).click();
    await publish.getByLabel("Upload to").selectOption("st-2");
    await publish.getByRole("button", { name: "Publish", exact: true }).click();
    await publish.getByText("the asset is saved with a non-commercial licence").waitFor();
    expect(await w.lastArgs("upload_to_sidefx_storage")).toEqual({ storageId: "st-2", archivePath: PACK.archivePath, packageName: "ada/wave-tools" });
    expect(w.calls("creator_create_package")).toBe(0);
    await w.snapshot("publish-blocked");
    w.expectNoProblems();
  }, 60_000);

  it("Publish offers nothing of a pack that failed, and a storage listing that fails says why in a sentence and is tried again", async () => {
    let manifest: Answer = { ok: MANIFEST };
    let packed: Answer = { ok: PACK };
    let storage: Answer = { err: { code: "api_error", message: '{"error":"storage backend down"}', status: 500 } };
    w.respond((cmd) => {
      if (cmd === "plugin:dialog|open") return { ok: "/home/ada/dev/ocean-kit" };
      if (cmd === "quarn_read_package_manifest") return manifest;
      if (cmd === "quarn_pack_package") return packed;
      if (cmd === "list_storage") return storage;
      return undefined;
    });
    await w.open("", "packages");
    await w.tab.getByRole("button", { name: "Publish…" }).click();
    const publish = w.tab.getByRole("dialog", { name: "Publish a package" });
    await publish.getByRole("button", { name: "Choose folder…" }).click();
    await publish.getByRole("button", { name: "Pack" }).click();
    await publish.getByText("Could not list your storage (HTTP 500): Storage backend down.").waitFor();
    expect(await publish.textContent()).not.toContain("{");
    expect(await publish.getByText("Upload to").count()).toBe(0);
    expect(await publish.getByRole("button", { name: "Publish", exact: true }).isDisabled()).toBe(true);
    await w.snapshot("publish-storage-listing-failed");
    storage = { ok: STORAGE };
    const asked = w.calls("list_storage");
    await publish.getByRole("button", { name: "Try again" }).click();
    await publish.getByLabel("Upload to").waitFor();
    expect(w.calls("list_storage")).toBe(asked + 1);
    expect(await publish.getByRole("button", { name: "Publish", exact: true }).isEnabled()).toBe(true);

    // The manifest broken after the first pack: packing again fails, and nothing of the first pack
    // or of the manifest it read is left to publish.
    const broken = { code: "validation_error", message: "Failed to parse quarn.toml: TOML parse error at line 2, column 8" };
    manifest = packed = { err: broken };
    await publish.getByRole("button", { name: "Pack again" }).click();
    await publish.getByText(broken.message).waitFor();
    expect(await publish.getByRole("button", { name: "Publish", exact: true }).count()).toBe(0);
    expect(await publish.getByText(PACK.sha256).count()).toBe(0);
    expect(await publish.getByText("ada/ocean-kit").count()).toBe(0);
    await w.snapshot("publish-pack-failed");
    expect(w.sent.filter((m) => /^(upload_to_|creator_create_package|creator_register_version)/.test(m.cmd))).toEqual([]);

    // Mended, it packs and Publish comes back.
    manifest = { ok: MANIFEST };
    packed = { ok: PACK };
    await publish.getByRole("button", { name: "Pack", exact: true }).click();
    await publish.getByRole("button", { name: "Publish", exact: true }).waitFor();
    w.expectNoProblems();
  }, 60_000);

  it("a project's linked packages: scripts run from a row, folders open, a local link is added and one is unlinked after one question", async () => {
    w.respond((cmd, args) => {
      const a = args as Record<string, unknown>;
      if (cmd === "get_package_scripts") return { ok: { packageName: "ada/wave-tools", packageVersion: "1.3.0-dev", scripts: [{ name: "test", command: "pytest", label: "Run tests", description: "The package's test suite" }] } };
      if (cmd === "run_package_script") return { ok: { success: true } };
      if (cmd === "plugin:dialog|open") return { ok: "/mnt/studio/shaders" };
      if (cmd === "add_local_package") return { ok: { name: "studio/shaders", targetId: a.targetId, path: a.path, createdAt: NOW } };
      return undefined;
    });
    await w.open("", "packages");
    const list = w.tab.getByRole("list", { name: "Packages linked to Bravo" });
    await list.getByText("studio/lookdev-presets", { exact: true }).waitFor();
    await menu("Actions for ada/wave-tools", "Scripts…");
    const scripts = w.tab.getByRole("dialog", { name: "Scripts of ada/wave-tools" });
    await scripts.getByRole("button", { name: "Run Run tests" }).click();
    expect(await w.lastArgs("run_package_script")).toEqual({ source: { type: "path", path: "/home/ada/dev/wave-tools" }, scriptName: "test" });
    await w.event("package-script-finished-event", { sourceKey: "path:/home/ada/dev/wave-tools", scriptName: "test", exitCode: 1, success: false });
    await scripts.getByText("Failed with exit code 1").waitFor();
    await w.snapshot("package-scripts");
    await w.tab.keyboard.press("Escape");
    await menu("Actions for ada/wave-tools", "Open folder");
    expect(await w.lastArgs("open_dev_package_dir")).toEqual({ name: "ada/wave-tools" });
    await menu("Actions for studio/lookdev-presets", "Open folder");
    expect(await w.lastArgs("open_local_package_dir")).toEqual({ name: "studio/lookdev-presets", targetId: "p-bravo" });
    await w.tab.getByRole("button", { name: "Add local package…" }).click();
    expect(await w.lastArgs("add_local_package")).toEqual({ path: "/mnt/studio/shaders", targetId: "p-bravo" });
    await menu("Actions for studio/lookdev-presets", "Unlink");
    await w.tab.getByRole("alertdialog", { name: "Unlink studio/lookdev-presets from Bravo?" }).waitFor();
    await w.snapshot("package-unlink");
    await w.tab.getByRole("button", { name: "Unlink", exact: true }).click();
    expect(await w.lastArgs("remove_local_package")).toEqual({ name: "studio/lookdev-presets", targetId: "p-bravo" });
    w.expectNoProblems();
  }, 60_000);

  it("Installed installs a project's missing build from SideFX with its progress and Cancel, and lists builds in their four states", async () => {
    const BUILDS = {
      versions: {
        "21.0": {
          pythonVersion: "3.11",
          builds: [
            { build: "512", date: "2026-12-01", release: "devel", status: "daily" },
            { build: "440", date: "2026-09-10", release: "gold", status: "production" },
            { build: "480", date: "2026-10-20", release: "gold", status: "production" },
          ],
        },
      },
      platform: "linux",
      cachedAt: NOW,
    };
    let download = deferred();
    w.respond((cmd, args) => {
      const a = args as Record<string, unknown>;
      if (cmd === "sidefx_list_builds") {
        if (a.version === "99.0") return { err: { code: "sidefx_not_linked", message: "Link your SideFX account on the Vostrelle website to download Houdini", details: { kind: "sidefx_not_linked", reauth: false } } };
        if (a.version === "19.0") return { ok: { versions: {}, platform: "linux", cachedAt: NOW } };
        if (a.version === "18.0") return "hang";
        return { ok: BUILDS };
      }
      if (cmd === "sidefx_has_launcher_cli") return { ok: false };
      if (cmd === "sidefx_download_build") return download.promise;
      if (cmd === "sidefx_install_build") return { ok: null };
      return undefined;
    });
    await w.open("", "installed");
    await w.tab.getByRole("list", { name: "Missing Houdini builds" }).getByText("Needed by Delta").waitFor();
    await w.tab.getByRole("button", { name: "Install Houdini 21.0.440" }).click();
    const dialog = w.tab.getByRole("dialog", { name: "Install Houdini" });
    await expect.poll(() => dialog.getByRole("radio").allTextContents()).toEqual([expect.stringContaining("21.0.480"), expect.stringContaining("21.0.440"), expect.stringContaining("21.0.512")]);
    expect(await w.lastArgs("sidefx_list_builds")).toEqual({ version: "21.0", onlyProduction: true });
    expect(await dialog.getByRole("radio", { name: /21\.0\.440/ }).getAttribute("aria-checked")).toBe("true");
    const install = dialog.getByRole("button", { name: "Install 21.0.440" });
    expect(await install.isDisabled()).toBe(true);
    await dialog.getByLabel(/I accept the SideFX end-user licence agreement/).check();
    await w.snapshot("install-houdini-builds");
    await install.click();
    expect(await w.lastArgs("sidefx_download_build")).toEqual({ product: "houdini", version: "21.0", build: "440" });
    await w.event("side-fx-progress-event", { downloadId: "houdini-21.0-440", phase: "downloading", progress: 25, bytesDownloaded: 700_000_000, totalBytes: 2_800_000_000, message: "Downloading Houdini 21.0.440" });
    await dialog.getByText("668 MB of 2.6 GB · 25%").waitFor();
    expect(await w.tab.getByTestId("transfer-line").textContent()).toBe("Houdini 21.0.440: Downloading Houdini 21.0.440 (25%) · 668 MB of 2.6 GB");
    await w.snapshot("install-houdini-downloading");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(await w.lastArgs("sidefx_cancel_download")).toEqual({ downloadId: "houdini-21.0-440" });
    download.resolve({ err: { code: "network_error", message: "Download cancelled" } });
    await dialog.getByText("Download cancelled").waitFor();

    download = deferred();
    await dialog.getByRole("button", { name: "Install 21.0.440" }).click();
    download.resolve({ ok: "/home/ada/.vostrelle/downloads/houdini-21.0.440-linux_x86_64_gcc11.2.tar.gz" });
    await dialog.waitFor({ state: "detached" });
    expect(await w.lastArgs("sidefx_install_build")).toEqual({
      downloadId: "houdini-21.0-440",
      installerPath: "/home/ada/.vostrelle/downloads/houdini-21.0.440-linux_x86_64_gcc11.2.tar.gz",
      acceptEula: true,
      version: "21.0",
      buildNumber: "440",
    });

    await w.tab.getByRole("button", { name: "Install…" }).click();
    const builds = w.tab.getByRole("dialog", { name: "Install Houdini" });
    for (const [version, state] of [["18.0", "loading"], ["19.0", "empty"], ["99.0", "error"]] as const) {
      await builds.getByLabel("Houdini version").fill(version);
      await builds.getByRole("button", { name: "Find builds" }).click();
      await builds.locator(`[data-state="${state}"]`).waitFor();
      await w.snapshot(`install-houdini-${state}`);
    }
    await builds.getByText("Link your SideFX account on the Vostrelle website to download Houdini").waitFor();
    w.expectNoProblems();
  }, 90_000);

  it("Installed locates an existing install, adds debug symbols with progress on the row and opens a package's folder", async () => {
    const symbols = deferred();
    w.respond((cmd) => {
      if (cmd === "plugin:dialog|open") return { ok: "/mnt/apps/hfs20.5.300" };
      if (cmd === "validate_houdini_installation")
        return { ok: { version: "20.5.300", path: "/mnt/apps/hfs20.5.300", buildNumber: "300", platform: "linux", isValid: true, managed: false, symbolsPresent: null } };
      if (cmd === "set_houdini_search_paths") return { ok: ["/opt/sidefx", "/mnt/tools/houdini", "/mnt/apps"] };
      if (cmd === "sidefx_install_symbols") return symbols.promise;
      return undefined;
    });
    await w.open("", "installed");
    await w.tab.getByRole("button", { name: "Locate…" }).click();
    const locate = w.tab.getByRole("dialog", { name: "Locate an existing install" });
    await locate.getByRole("button", { name: "Choose folder…" }).click();
    await locate.getByText("Houdini 20.5.300").waitFor();
    expect(await w.lastArgs("validate_houdini_installation")).toEqual({ path: "/mnt/apps/hfs20.5.300" });
    await w.snapshot("locate-houdini");
    await locate.getByRole("button", { name: "Add /mnt/apps to the search paths" }).click();
    await locate.waitFor({ state: "detached" });
    expect(await w.lastArgs("set_houdini_search_paths")).toEqual({ paths: ["/opt/sidefx", "/mnt/tools/houdini", "/mnt/apps"] });

    await menu("More actions for Houdini 20.5.410", "Install debug symbols");
    expect(await w.lastArgs("sidefx_install_symbols")).toEqual({ version: "20.5", buildNumber: "410" });
    await w.event("side-fx-progress-event", { downloadId: "symbols-20.5-410", phase: "downloading", progress: 50, bytesDownloaded: 150_000_000, totalBytes: 300_000_000 });
    await w.tab.getByRole("progressbar", { name: "Debug symbols" }).waitFor();
    await w.snapshot("installed-symbols-progress");
    symbols.resolve({ ok: null });
    await w.tab.getByRole("progressbar", { name: "Debug symbols" }).waitFor({ state: "detached" });
    expect(await w.tab.getByTestId("transfer-line").count()).toBe(0);
    // The result stays on the row that started it.
    await w.tab.locator('[data-outcome="success"]').getByText("Houdini 20.5.410 can now be debugged with its symbols.").waitFor();

    await menu("Actions for wave-tools@1.2.3", "Open folder");
    expect(await w.lastArgs("quarn_open_package_install_dir")).toEqual({ packageName: "wave-tools", packageVersion: "1.2.3" });
    w.expectNoProblems();
  }, 60_000);

  it("Installed asks once before uninstalling a build that running sessions use, and names them", async () => {
    w.respond((cmd) => {
      if (cmd === "sessions_list")
        return {
          ok: [
            { ...SESSIONS[0], exePath: "/opt/hfs20.5.410/bin/houdini-bin" },
            { ...SESSIONS[1], exePath: "/opt/hfs20.5.410/bin/houdini" },
            // Ended, or running another build: not named.
            { ...SESSIONS[0], sessionId: "s-3", pid: 4400, state: "exited", exePath: "/opt/hfs20.5.410/bin/houdini" },
            { ...SESSIONS[0], sessionId: "s-4", pid: 4500, customName: "Other", exePath: "/opt/hfs20.5.4100/bin/houdini" },
          ],
        };
      if (cmd === "uninstall_houdini" || cmd === "uninstall_houdini_batch") return { ok: null };
      return undefined;
    });
    await w.open("", "installed");
    await w.tab.getByRole("button", { name: "Uninstall Houdini 20.5.410" }).click();
    const ask = w.tab.getByRole("alertdialog", { name: "Uninstall Houdini at /opt/hfs20.5.410?" });
    await expect.poll(() => ask.getByRole("listitem").allTextContents()).toEqual(["Bravo (pid 4242)", "Echo lookdev (pid 4310)"]);
    await w.snapshot("uninstall-houdini-in-use");
    await ask.getByRole("button", { name: "Cancel" }).click();
    expect(w.calls("uninstall_houdini")).toBe(0);

    // Several selected: one question names every session of any of them.
    await w.tab.getByLabel("Select Houdini 20.5.410").check();
    await w.tab.getByLabel("Select Houdini 20.0.724").check();
    await w.tab.getByRole("button", { name: "Uninstall 2" }).click();
    const both = w.tab.getByRole("alertdialog", { name: "Uninstall 2 Houdini installations?" });
    await expect.poll(() => both.getByRole("listitem").count()).toBe(2);
    await both.getByRole("button", { name: "Uninstall anyway" }).click();
    expect(await w.lastArgs("uninstall_houdini_batch")).toEqual({ paths: ["/opt/hfs20.5.410", "/opt/hfs20.0.724"] });

    // A build no session uses: the plain question.
    await w.tab.getByRole("button", { name: "Uninstall Houdini 20.0.724" }).click();
    const plain = w.tab.getByRole("alertdialog", { name: "Uninstall Houdini at /opt/hfs20.0.724?" });
    expect(await plain.getByTestId("uninstall-in-use").count()).toBe(0);
    await plain.getByRole("button", { name: "Uninstall", exact: true }).click();
    expect(await w.lastArgs("uninstall_houdini")).toEqual({ path: "/opt/hfs20.0.724" });
    w.expectNoProblems();
  }, 60_000);

  it("a restart refused before anything was stopped leaves its row live, whatever the refusal says; a launch that fails after the stop leaves the row stopping and tells the project's card", async () => {
    await w.open("", "sessions");
    const row = w.tab.locator('[data-session-id="s-2"]');
    // The list the restart's answer is checked against: the session live (refused) or ended (stopped).
    let listed: unknown[] = SESSIONS;
    const restart = async (err: { code: string; message: string }) => {
      w.respond((cmd) => (cmd === "sessions_restart" ? { err } : cmd === "sessions_list" ? { ok: listed } : undefined));
      await menu("More actions for Echo lookdev", "Restart");
      await w.tab.getByRole("button", { name: "Restart", exact: true }).click();
      await row.locator('[data-outcome="error"]').getByText("Could not restart the session").waitFor();
    };
    for (const refusal of [
      { code: "internal_error", message: "Launching Houdini is not available" },
      { code: "internal_error", message: "Session could not be stopped: process 4310: Operation not permitted" },
      { code: "validation_error", message: "Session has no project to restart" },
      // What the launch knows will fail, in its own words and codes, before it stops anything.
      {
        code: "validation_error",
        message:
          "This project is missing a required package variable: LIC_KEY (from acme/lic-tool). Open the project and set it on the package's card, where it is shown as a required field — or use that package's Configure… button if it has one.",
      },
      { code: "houdini_error", message: "No Houdini installation found for version 21.0. Please install it from Settings > Houdini." },
    ]) {
      await restart(refusal);
      await expect.poll(() => row.getAttribute("aria-busy")).toBeNull();
      await row.getByRole("button", { name: "Focus Echo lookdev" }).waitFor();
    }
    await w.snapshot("session-restart-refused");

    // Stopped, then the launch failed: the old Houdini is gone, and the row waits for the list to say so.
    listed = SESSIONS.map((s) => (s.sessionId === "s-2" ? { ...s, state: "crashed", exit: { code: null, kind: "killed", at: NOW } } : s));
    await restart({ code: "houdini_error", message: "Failed to launch Houdini: Permission denied (os error 13)" });
    await w.tab.waitForTimeout(500);
    expect(await row.getAttribute("aria-busy")).toBe("true");
    expect(await row.getByRole("button", { name: "Focus Echo lookdev" }).count()).toBe(0);
    // The project's card, where its launches end, says the launch failed and why.
    await w.tab.getByRole("tab", { name: "Projects" }).click();
    const card = w.tab.locator('article[aria-label="Echo"] [data-outcome="error"]');
    await expect.poll(() => card.textContent()).toContain("Launch failed");
    expect(await card.textContent()).toContain("Permission denied");
    await w.snapshot("session-restart-launch-failed-card");
    w.expectNoProblems(/Could not restart the session/);
  }, 60_000);

  it("a session restarts after one question, as it was launched, its note on the new session's row; Sync pushes local changes before it pulls", async () => {
    // The restart answers the new Houdini's process; the list then holds its session beside the old one.
    let restarted = false;
    const started = { ...SESSIONS[1], sessionId: "s-3", pid: 5151, state: "starting", startedAt: NOW, lastHeartbeat: null };
    w.respond((cmd) => {
      if (cmd === "sessions_restart") {
        restarted = true;
        return { ok: { success: true, processId: 5151, error: null, logPath: null, reportPath: null } };
      }
      if (cmd === "sessions_list" && restarted) return { ok: [...SESSIONS, started] };
      return undefined;
    });
    await w.open("", "sessions");
    await menu("More actions for Echo lookdev", "Restart");
    await w.tab.getByRole("alertdialog", { name: "Restart Echo lookdev?" }).waitFor();
    await w.snapshot("session-restart");
    await w.tab.getByRole("button", { name: "Restart", exact: true }).click();
    expect(await w.lastArgs("sessions_restart")).toEqual({ sessionId: "s-2", useDevOverrides: true });
    const note = w.tab.locator('[data-session-id="s-3"] [data-outcome="success"]');
    await note.waitFor();
    expect(await note.textContent()).toContain("Restarted");
    expect(await w.tab.locator('[data-session-id="s-2"] [data-outcome]').count()).toBe(0);

    await w.open("", "projects");
    await expect.poll(() => w.calls("sync_pull_projects")).toBe(1);
    // The start-up pull is followed by one push of what changed here meanwhile.
    await expect.poll(() => w.calls("sync_push_projects")).toBe(1);
    w.sent.length = 0;
    await menu("Sync projects", "Sync with your account");
    await expect.poll(() => w.sent.map((s) => s.cmd).filter((c) => c === "sync_push_projects" || c === "sync_pull_projects")).toEqual(["sync_push_projects", "sync_pull_projects"]);
    w.expectNoProblems();
  }, 60_000);
});
