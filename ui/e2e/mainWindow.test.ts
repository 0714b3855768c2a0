// @vitest-environment node
// The main window's built pages in Chromium at the window's size, against a fake backend: sign-in,
// every view in its loading, empty, error and content states, the settings dialog, launch and
// preparation progress and the update prompt. Each state is photographed into
// test-results/pages/ and scanned for accessibility faults.

import { existsSync, mkdirSync, rmSync } from "node:fs";
import type { Server } from "node:http";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BANNER_DATA_URL, CONTENT, INSTALLATIONS, INSTALLED_PACKAGES, PROJECTS, SESSIONS, VIEW_LISTS, projectTable } from "./fixtures";
import { CHROMIUM, SHELL_RULES, accessibilityFaults, buildUi, fakeMainWindow, launchChromium, serve, shotsDir } from "./harness";

const SHOTS = shotsDir("pages");

type ListState = "loading" | "empty" | "error" | "content";
type Answer = { ok: unknown } | { err: unknown } | "hang";
type Reply = Answer | Promise<Answer>;

describe.skipIf(!existsSync(CHROMIUM))("main window in Chromium", () => {
  let outDir: string;
  let server: Server;
  let browser: Browser;
  let tab: Page;
  let origin: string;
  const problems: string[] = [];
  const sent: { cmd: string; args: unknown }[] = [];
  let answer: (cmd: string, args: unknown) => Reply = () => ({ ok: null });

  const scenario = (overrides: Record<string, Reply | ((args: unknown) => Reply)> = {}) => {
    answer = (cmd, args) => {
      const given = overrides[cmd];
      if (typeof given === "function") return given(args);
      return given ?? { ok: CONTENT[cmd] ?? null };
    };
  };
  const OFFLINE = { err: { code: "network_error", message: "Could not reach the Vostrelle service (connection refused)" } };
  const listScenario = (view: string, state: ListState) => {
    const lists = VIEW_LISTS[view] ?? [];
    const overrides: Record<string, Answer> = {};
    for (const cmd of lists) {
      if (state === "empty") overrides[cmd] = { ok: [] };
      if (state === "error") overrides[cmd] = { err: { code: "network_error", message: "Could not reach the Vostrelle service (connection refused)" } };
      if (state === "loading") overrides[cmd] = "hang";
    }
    scenario(overrides);
  };

  async function open(query: string) {
    problems.length = 0;
    await tab.goto(`${origin}/?window=main${query}`);
  }

  // No console error or warning, except the reports of the failures a case provoked on purpose.
  function expectNoProblems(allowed: RegExp | null = null) {
    const unexpected = problems.filter((p) => !(allowed && allowed.test(p)));
    expect(unexpected).toEqual([]);
  }

  async function snapshot(name: string) {
    await tab.waitForTimeout(150);
    await tab.screenshot({ path: join(SHOTS, `${name}.png`) });
    expect(await accessibilityFaults(tab), `accessibility of ${name}`).toEqual([]);
    expect(await accessibilityFaults(tab, SHELL_RULES), `landmarks and roles of ${name}`).toEqual([]);
  }
  const activeLabel = () => tab.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.id ?? document.activeElement?.textContent ?? null);
  const contentOf = (view: string) => tab.locator(`[data-view="${view}"] [data-state="content"]`).first().waitFor({ timeout: 20_000 });

  beforeAll(async () => {
    rmSync(SHOTS, { recursive: true, force: true });
    mkdirSync(SHOTS, { recursive: true });
    outDir = await buildUi();
    ({ server, origin } = await serve(outDir));
    browser = await launchChromium();
    tab = await browser.newPage({ viewport: { width: 500, height: 750 } });
    tab.on("console", (m) => {
      if (m.type() === "error" || m.type() === "warning") problems.push(`${m.type()}: ${m.text()}`);
    });
    tab.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
    tab.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
    await tab.exposeFunction("__fakeBackend", async (message: { kind: string; cmd?: string; args?: unknown }) => {
      if (message.kind !== "invoke" || !message.cmd) return JSON.stringify({ ok: null });
      sent.push({ cmd: message.cmd, args: message.args });
      const reply = await answer(message.cmd, message.args);
      return reply === "hang" ? null : JSON.stringify(reply);
    });
    await tab.addInitScript(fakeMainWindow);
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await new Promise((done) => (server ? server.close(done) : done(undefined)));
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  });

  it("signed out, shows the sign-in card and starts the browser sign-in", async () => {
    scenario({ get_credentials: { ok: null }, auth_login_initiate: { ok: "https://vostrelle.test/authorize?state=abc" } });
    await open("");
    await tab.getByRole("button", { name: "Sign in with Vostrelle" }).waitFor();
    await snapshot("sign-in");
    sent.length = 0;
    await tab.getByRole("button", { name: "Sign in with Vostrelle" }).click();
    await tab.getByText("Complete sign-in in your browser").waitFor();
    expect(sent.find((s) => s.cmd === "plugin:opener|open_url")?.args).toEqual({ url: "https://vostrelle.test/authorize?state=abc", with: null });
    await snapshot("sign-in-waiting");
    // The browser reports a refusal: the card comes back and the status line says why.
    await tab.evaluate(() => window.__VO_DISPATCH_EVENT__?.("o-auth-error", { code: "PROVIDER_DENIED", description: null }));
    await tab.getByRole("button", { name: "Sign in with Vostrelle" }).waitFor();
    await tab.getByText("Sign-in was cancelled.").waitFor();
    await snapshot("sign-in-error");
    expectNoProblems(/^error: \[Sign in failed\]/);
  }, 60_000);

  const VIEWS: [string, string, string][] = [
    ["projects", "", "Projects"],
    ["teams", "&scope=acme", "Teams"],
    ["packages", "", "Packages"],
    ["installed", "", "Installed"],
    ["sessions", "", "Sessions"],
  ];
  const STATES: ListState[] = ["loading", "empty", "error", "content"];

  it.each(VIEWS.flatMap(([view, query, label]) => STATES.map((state) => [view, state, query, label] as const)))(
    "the %s view in its %s state",
    async (view, state, query, label) => {
      listScenario(view, state);
      await open(`${query}&tab=${view}`);
      await tab.getByRole("tab", { name: label, selected: true }).waitFor({ timeout: 20_000 });
      await tab.locator(`[data-view="${view}"] [data-state="${state}"]`).first().waitFor({ timeout: 10_000 });
      if (state === "error") await tab.getByRole("button", { name: "Retry" }).first().waitFor();
      if (view === "teams" && state === "content") await tab.getByRole("button", { name: /FX/ }).first().click();
      if (view === "teams" && state === "content") await tab.getByText("Bo Chen").waitFor();
      if (view === "packages" && state === "content") {
        await tab.getByRole("button", { name: /Wave Tools/ }).click();
        await tab.getByText("1.2.2").waitFor();
      }
      await snapshot(`${view}-${state}`);
      expectNoProblems(state === "error" ? /^error: \[Failed to (load|discover|pull|send)/ : null);
    },
    60_000,
  );

  it("the header shows the user; search filters as you type; the menu and the settings dialog open with every section", async () => {
    scenario({
      discover_houdini_installations: { ok: [...INSTALLATIONS, { ...INSTALLATIONS[0], path: "/opt/sidefx/hfs21.0.440", version: "21.0.440" }] },
      validate_houdini_installation: (args) =>
        (args as { path: string }).path === "/opt/sidefx"
          ? { err: { code: "houdini_error", message: "Not a Houdini installation: /opt/sidefx" } }
          : { err: { code: "internal_error", message: "Path does not exist or is inaccessible: /mnt/tools/houdini (No such file or directory)" } },
    });
    await open("");
    await tab.locator('[data-view="projects"] [data-state="content"]').first().waitFor({ timeout: 20_000 });
    expect(await tab.getByRole("button", { name: /^User menu/ }).textContent()).toContain("ada");
    await tab.keyboard.press("/");
    await tab.keyboard.type("delta");
    await expect.poll(() => tab.locator('ul[aria-label="Personal projects"] > li').count()).toBe(1);
    await tab.getByRole("searchbox").fill("wave");
    await expect.poll(() => tab.locator('ul[aria-label="Personal projects"] > li').count()).toBe(2);
    await tab.getByRole("searchbox").fill("");

    await tab.getByRole("button", { name: /^User menu/ }).click();
    await tab.getByRole("menuitem", { name: "Settings" }).waitFor();
    await snapshot("user-menu");
    await tab.getByRole("menuitem", { name: "Settings" }).click();
    await tab.getByRole("dialog", { name: "Settings" }).waitFor();
    for (const section of ["General", "Account", "Houdini", "Notifications", "Privacy & Security", "Updates"]) {
      await tab.getByRole("button", { name: section, exact: true }).click();
      await tab.locator(`[data-section="${section}"]`).waitFor();
      if (section === "Houdini") {
        // Each search path says whether it is there and how many installations it holds.
        await expect.poll(() => tab.getByTestId("search-path-state").allTextContents()).toEqual(["1 installation", "Folder not found"]);
      }
      if (section === "Privacy & Security") await tab.getByRole("button", { name: "Regenerate" }).waitFor();
      await snapshot(`settings-${section.toLowerCase().replace(/[^a-z]+/g, "-")}`);
    }
    await tab.keyboard.press("Escape");
    await tab.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
    expectNoProblems();
  }, 60_000);

  it("quits from the user menu and with Ctrl+Q, through the application's exit", async () => {
    scenario();
    await open("");
    await contentOf("projects");
    const exits = () => sent.filter((s) => s.cmd === "plugin:process|exit").map((s) => s.args);
    sent.length = 0;
    await tab.getByRole("button", { name: /^User menu/ }).click();
    await tab.getByRole("menuitem", { name: "Quit", exact: true }).waitFor();
    await snapshot("user-menu-quit");
    await tab.getByRole("menuitem", { name: "Quit", exact: true }).click();
    await expect.poll(exits).toEqual([{ code: 0 }]);
    // The keys work wherever the focus is; with another modifier they are not the shortcut.
    await tab.keyboard.press("Control+Shift+Q");
    await tab.keyboard.press("Control+q");
    await expect.poll(exits).toEqual([{ code: 0 }, { code: 0 }]);
    expectNoProblems();
  }, 60_000);

  it("preparation and launch show their phases on the card and on the status line", async () => {
    scenario({ launch_project: "hang", prepare_project: "hang" });
    await open("");
    await tab.locator('[data-view="projects"] [data-state="content"]').first().waitFor({ timeout: 20_000 });

    // Delta's Houdini 21.0.440 is not installed: its button prepares.
    await tab.getByRole("button", { name: "Prepare Delta" }).click();
    await tab.evaluate(() =>
      window.__VO_DISPATCH_EVENT__?.("preparation-progress-event", {
        projectId: "p-delta",
        phase: "downloading",
        message: "Downloading Houdini 21.0.440",
        progress: 42.4,
        bytesDownloaded: 1_200_000_000,
        totalBytes: 2_830_000_000,
      }),
    );
    await expect.poll(() => tab.getByTestId("progress-line").textContent()).toBe("Delta: Downloading Houdini 21.0.440 (42%) (3/11)");
    await tab.getByRole("progressbar", { name: "Download" }).waitFor();
    await snapshot("projects-preparing");
    // The preparation's download runs under "project-" and the project's id.
    await tab.getByRole("button", { name: "Cancel download" }).click();
    await expect.poll(() => sent.find((s) => s.cmd === "sidefx_cancel_download")?.args).toEqual({ downloadId: "project-p-delta" });

    // A launch of an installed project, its phases and the finished session.
    await open("");
    await tab.locator('[data-view="projects"] [data-state="content"]').first().waitFor({ timeout: 20_000 });
    answer = (cmd) => (cmd === "launch_project" ? "hang" : { ok: CONTENT[cmd] ?? null });
    await tab.getByRole("button", { name: "Launch Bravo" }).click();
    await tab.evaluate(() =>
      window.__VO_DISPATCH_EVENT__?.("launch-progress-event", { projectId: "p-bravo", phase: "resolving", message: "Resolving 2 packages" }),
    );
    await expect.poll(() => tab.getByTestId("progress-line").textContent()).toBe("Bravo: Resolving 2 packages (4/5)");
    await snapshot("projects-launching");
    expectNoProblems();
  }, 60_000);

  // The cropper window's answer to the main window's last crop request, with a real PNG drawn in the page.
  async function answerCrop(fileName: string) {
    const open = sent.filter((m) => m.cmd === "cropper_open").at(-1)?.args as { requestId: string };
    await tab.evaluate(
      ({ requestId, fileName }) => {
        const canvas = document.createElement("canvas");
        canvas.width = 1000;
        canvas.height = 200;
        const g = canvas.getContext("2d");
        if (!g) throw new Error("no 2D context");
        const sky = g.createLinearGradient(0, 0, 1000, 200);
        sky.addColorStop(0, "#0ea5e9");
        sky.addColorStop(1, "#1e1b4b");
        g.fillStyle = sky;
        g.fillRect(0, 0, 1000, 200);
        g.fillStyle = "#f8fafc";
        g.font = "bold 64px sans-serif";
        g.fillText("HARBOUR", 60, 125);
        const base64 = canvas.toDataURL("image/png").split(",")[1];
        window.__VO_DISPATCH_EVENT__?.("cropper-result-event", { requestId, base64, fileName });
      },
      { requestId: open.requestId, fileName },
    );
  }

  it("a new project's banner is picked, cropped, previewed, uploaded on save and shown on its card", async () => {
    const bannerUrl = "https://cdn.vostrelle.test/banners/user-ada/harbour.png";
    const table = projectTable();
    answer = (cmd, args) => {
      if (cmd === "plugin:dialog|open") return { ok: "/home/ada/Pictures/harbour.png" };
      if (cmd === "project_upload_banner_bytes") return { ok: bannerUrl };
      return table(cmd, args) ?? { ok: CONTENT[cmd] ?? null };
    };
    sent.length = 0;
    await open("");
    await tab.locator('[data-view="projects"] [data-state="content"]').first().waitFor({ timeout: 20_000 });
    // A stored banner comes to the card as a data URL from the backend.
    expect(await tab.locator('article[aria-label="Bravo"] [data-testid="project-banner"]').getAttribute("src")).toBe(BANNER_DATA_URL);
    expect(sent.filter((m) => m.cmd === "get_banner_download_url").map((m) => m.args)).toEqual([{ bannerUrl: PROJECTS[0]?.bannerUrl }]);

    await tab.getByRole("button", { name: "New", exact: true }).click();
    await tab.getByLabel("Name").fill("Harbour");
    await tab.getByLabel("Houdini version").fill("20.5.410");
    await tab.getByTestId("choose-banner").click();
    await expect.poll(() => sent.find((m) => m.cmd === "cropper_open")?.args).toMatchObject({ filePath: "/home/ada/Pictures/harbour.png", fileName: "harbour.png", aspect: 5 });
    expect(sent.find((m) => m.cmd === "plugin:dialog|open")?.args).toMatchObject({ options: { multiple: false, directory: false } });
    await tab.getByRole("button", { name: "Cropping banner…" }).waitFor();
    await answerCrop("harbour.png");
    await tab.getByRole("img", { name: "Banner preview" }).waitFor();

    // The splash's cropper fails: the reason shows under it, and the banner stays.
    await tab.getByTestId("choose-splash").click();
    await expect.poll(() => sent.filter((m) => m.cmd === "cropper_open").length).toBe(2);
    const splashRequest = (sent.filter((m) => m.cmd === "cropper_open")[1]?.args as { requestId: string; aspect: number }) ?? null;
    expect(splashRequest?.aspect).toBeCloseTo(16 / 9);
    await tab.evaluate((requestId) => {
      window.__VO_DISPATCH_EVENT__?.("cropper-error-event", { requestId, message: "Failed to load image" });
      window.__VO_DISPATCH_EVENT__?.("cropper-result-event", { requestId, base64: null, fileName: null });
    }, splashRequest?.requestId);
    await tab.locator('[data-image-picker="splash"]').getByText("Failed to load image").waitFor();
    await tab.getByRole("switch", { name: "Include the Vostrelle package" }).click();
    await snapshot("project-form-banner");
    expect(sent.some((m) => m.cmd === "project_upload_banner_bytes")).toBe(false);

    await tab.getByRole("button", { name: "Create project" }).click();
    await tab.locator('article[aria-label="Harbour"] [data-testid="project-banner"]').waitFor();
    const upload = sent.find((m) => m.cmd === "project_upload_banner_bytes")?.args as { fileName: string; base64Bytes: string };
    expect(upload.fileName).toBe("harbour.png");
    expect(Buffer.from(upload.base64Bytes, "base64").subarray(1, 4).toString()).toBe("PNG");
    const created = (sent.find((m) => m.cmd === "create_project")?.args as { request: Record<string, unknown> }).request;
    expect(created).toMatchObject({ name: "Harbour", bannerUrl, splashUrl: null, includeDefaultPackage: false });
    // The card shows the uploaded crop itself: no download of what the page already holds.
    expect(sent.filter((m) => m.cmd === "get_banner_download_url")).toHaveLength(1);
    await snapshot("projects-new-banner");
    expectNoProblems(/^error: \[Failed to crop the splash\]/);
  }, 60_000);

  it("editing keeps what is untouched: removing a banner clears it, a failed upload saves nothing", async () => {
    const table = projectTable();
    answer = (cmd, args) => {
      if (cmd === "plugin:dialog|open") return { ok: "/home/ada/Pictures/new.png" };
      if (cmd === "project_upload_banner_bytes") return { err: { code: "network_error", message: "banner upload failed (HTTP 403 Forbidden): denied" } };
      return table(cmd, args) ?? { ok: CONTENT[cmd] ?? null };
    };
    sent.length = 0;
    await open("");
    await tab.locator('[data-view="projects"] [data-state="content"]').first().waitFor({ timeout: 20_000 });
    await tab.getByRole("button", { name: "More actions for Bravo" }).click();
    await tab.getByRole("menuitem", { name: "Edit" }).click();
    await tab.getByRole("img", { name: "Banner preview" }).waitFor();
    expect(await tab.getByRole("switch", { name: "Include the Vostrelle package" }).getAttribute("aria-checked")).toBe("true");

    await tab.getByTestId("choose-banner").click();
    await expect.poll(() => sent.some((m) => m.cmd === "cropper_open")).toBe(true);
    await answerCrop("new.png");
    await tab.getByText("Uploads on save").waitFor();
    await tab.getByRole("button", { name: "Save", exact: true }).click();
    await tab.getByRole("alert").getByText("Could not upload the banner: banner upload failed (HTTP 403 Forbidden): denied").waitFor();
    expect(sent.some((m) => m.cmd === "update_project")).toBe(false);

    await tab.getByRole("button", { name: "Remove banner" }).click();
    await tab.getByText("No banner").waitFor();
    await tab.getByRole("button", { name: "Save", exact: true }).click();
    await tab.getByRole("dialog").waitFor({ state: "detached" });
    const update = (sent.find((m) => m.cmd === "update_project")?.args as { request: Record<string, unknown> }).request;
    expect(update).toMatchObject({ id: "p-bravo", bannerUrl: null, splashUrl: null, includeDefaultPackage: true });
    await tab.locator('article[aria-label="Bravo"] [data-testid="project-banner"]').waitFor({ state: "detached" });
    expectNoProblems();
  }, 60_000);

  it("a list of projects asked before a save and answered after it leaves the card as saved", async () => {
    const table = projectTable();
    // The account's push answers when the test lets it, with the list as it was when asked; while
    // `quiet`, the list the window reads every few seconds does not answer.
    const held: (() => void)[] = [];
    let quiet = false;
    answer = (cmd, args) => {
      if (cmd === "sync_push_projects") {
        const asked = table(cmd, args) ?? { ok: null };
        return new Promise<Answer>((resolve) => held.push(() => resolve(asked)));
      }
      if (quiet && cmd === "get_projects") return "hang";
      return table(cmd, args) ?? { ok: CONTENT[cmd] ?? null };
    };
    await open("");
    await contentOf("projects");
    // Echo was changed here: the start-up pull sends it up, and that push is on its way.
    await expect.poll(() => held.length).toBe(1);
    await tab.getByRole("button", { name: "More actions for Delta" }).click();
    await tab.getByRole("menuitem", { name: "Edit" }).click();
    await tab.getByLabel("Description").fill("Ocean sim lookdev, second pass");
    quiet = true;
    await tab.getByRole("button", { name: "Save", exact: true }).click();
    await tab.getByRole("dialog").waitFor({ state: "detached" });
    const card = tab.locator('article[aria-label="Delta"]');
    await card.getByText("Ocean sim lookdev, second pass").waitFor();
    // The push answers with Delta as it was before the save. The push the save asks for goes out
    // only once that answer has been taken in.
    held.shift()?.();
    await expect.poll(() => held.length, { timeout: 10_000 }).toBe(1);
    expect(await card.textContent()).toContain("Ocean sim lookdev, second pass");
    quiet = false;
    held.shift()?.();
    expectNoProblems();
  }, 60_000);

  it("the Installed view finds the installations of a search path picked in the settings at once", async () => {
    let found = INSTALLATIONS.slice(0, 1);
    let paths = ["/opt/sidefx"];
    answer = (cmd, args) => {
      if (cmd === "discover_houdini_installations") return { ok: found };
      if (cmd === "plugin:dialog|open") return { ok: "/mnt/tools/houdini" };
      if (cmd === "get_houdini_search_paths") return { ok: paths };
      if (cmd === "set_houdini_search_paths") {
        paths = (args as { paths: string[] }).paths;
        found = INSTALLATIONS;
        return { ok: paths };
      }
      return { ok: CONTENT[cmd] ?? null };
    };
    sent.length = 0;
    await open("&tab=installed");
    await tab.locator('[data-view="installed"] [data-state="content"]').first().waitFor({ timeout: 20_000 });
    await expect.poll(() => tab.locator('ul[aria-label="Houdini installations"] > li').count()).toBe(1);
    await tab.getByRole("button", { name: /^User menu/ }).click();
    await tab.getByRole("menuitem", { name: "Settings" }).click();
    await tab.getByRole("button", { name: "Houdini", exact: true }).click();
    await tab.getByRole("button", { name: "Browse…" }).click();
    await tab.getByText("/mnt/tools/houdini").waitFor();
    expect(sent.find((m) => m.cmd === "plugin:dialog|open")?.args).toMatchObject({ options: { directory: true } });
    await tab.keyboard.press("Escape");
    await expect.poll(() => tab.locator('ul[aria-label="Houdini installations"] > li').count()).toBe(2);
    expectNoProblems();
  }, 60_000);

  // One rule says which installed version a spec uses, the sync's own: an exact version that text,
  // no version the first the registry lists whose Houdini range admits the project's Houdini (Bravo's
  // is 20.5.410), latest the highest such, the first listed when none admits it (and the card says
  // so), a range none; every installed version when the registry cannot be asked. The card,
  // Installed and Clean up hold it alike, whichever order the registry lists its versions in.
  describe("which installed version a project's spec uses", () => {
    const pkg = (name: string, version: string, houdiniCompat: string | null = null) => ({ ...INSTALLED_PACKAGES[0], name, version, houdiniCompat });
    const STORE = [
      pkg("wave-tools", "1.0.0"),
      pkg("wave-tools", "1.1.0"),
      pkg("wave-tools", "1.2.3"),
      pkg("kit", "2024.1"),
      pkg("kit", "2024.10"),
      pkg("pyro-kit", "1.2.1"),
      pkg("pyro-kit", "2.0.0"),
    ];
    type Listed = readonly (string | readonly [version: string, houdiniCompat: string])[];
    const OLDEST_FIRST = { "acme/wave-tools": ["1.0.0", "1.1.0", "1.2.3"], "studio/kit": ["2024.1", "2024.10"] };
    const NEWEST_FIRST = { "acme/wave-tools": ["1.2.3", "1.1.0", "1.0.0"], "studio/kit": ["2024.10", "2024.1"] };
    const REGISTRIES: Record<string, Record<string, Listed> | "down"> = {
      "oldest first": OLDEST_FIRST,
      "newest first": NEWEST_FIRST,
      // It pins a version the store does not hold yet.
      "ahead of the store": { "acme/wave-tools": ["1.3.0", "1.2.3"], "studio/kit": ["2024.11"] },
      // 2.0.0 is for Houdini 21 only, 1.2.1 for 20.x.
      "ranged, newest first": { "acme/pyro-kit": [["2.0.0", ">=21.0"], ["1.2.1", ">=20.0, <21"]] },
      "ranged, oldest first": { "acme/pyro-kit": [["1.2.1", ">=20.0, <21"], ["2.0.0", ">=21.0"]] },
      "only for Houdini 21": { "acme/pyro-kit": [["2.0.0", ">=21.0"], ["1.2.1", "^21"]] },
      unreachable: "down",
    };
    type Registry = keyof typeof REGISTRIES;
    const answerFrom = (registry: Registry) => (args: unknown) => {
      const name = (args as { packageName: string }).packageName;
      const lists = REGISTRIES[registry];
      const listed = lists === "down" || lists === undefined ? undefined : lists[name];
      return listed ? { ok: listed.map((v) => (typeof v === "string" ? pkg(name, v) : pkg(name, v[0], v[1]))) } : OFFLINE;
    };
    const CASES: [spec: string, registry: Registry, used: string[], card: "Launch" | "Prepare" | "not installable" | "does not suit"][] = [
      ["acme/wave-tools", "oldest first", ["wave-tools@1.0.0"], "Launch"],
      ["acme/wave-tools", "newest first", ["wave-tools@1.2.3"], "Launch"],
      ["acme/wave-tools", "ahead of the store", [], "Prepare"],
      ["acme/wave-tools", "unreachable", ["wave-tools@1.0.0", "wave-tools@1.1.0", "wave-tools@1.2.3"], "Launch"],
      ["acme/wave-tools@latest", "oldest first", ["wave-tools@1.2.3"], "Launch"],
      ["acme/wave-tools@latest", "newest first", ["wave-tools@1.2.3"], "Launch"],
      ["acme/wave-tools@latest", "ahead of the store", [], "Prepare"],
      ["acme/wave-tools@1.1.0", "newest first", ["wave-tools@1.1.0"], "Launch"],
      ["acme/wave-tools@1.1.5", "unreachable", [], "Prepare"],
      ["acme/wave-tools@^1.0", "newest first", [], "not installable"],
      ["studio/kit@2024.1", "oldest first", ["kit@2024.1"], "Launch"],
      ["studio/kit@latest", "oldest first", ["kit@2024.10"], "Launch"],
      ["studio/kit", "newest first", ["kit@2024.10"], "Launch"],
      ["acme/pyro-kit", "ranged, newest first", ["pyro-kit@1.2.1"], "Launch"],
      ["acme/pyro-kit", "ranged, oldest first", ["pyro-kit@1.2.1"], "Launch"],
      ["acme/pyro-kit@latest", "ranged, newest first", ["pyro-kit@1.2.1"], "Launch"],
      ["acme/pyro-kit", "only for Houdini 21", ["pyro-kit@2.0.0"], "does not suit"],
      ["acme/pyro-kit@latest", "only for Houdini 21", ["pyro-kit@2.0.0"], "does not suit"],
    ];
    const setUp = (spec: string, registry: Registry) => {
      const projects = [{ ...PROJECTS[0], packageIds: [spec], includeDefaultPackage: false }];
      scenario({
        get_projects: { ok: projects },
        sync_pull_projects: { ok: projects },
        sync_push_projects: { ok: projects },
        user_list_team_projects: { ok: [] },
        sessions_list: { ok: [] },
        quarn_list_packages: { ok: STORE },
        quarn_get_package_versions: answerFrom(registry),
      });
    };
    const usage = async () => {
      const rows = tab.locator('ul[aria-label="Installed packages"] > li');
      await rows.first().waitFor();
      return rows.evaluateAll((items) => items.map((li) => li.textContent ?? ""));
    };

    it.each(CASES)("%s, the registry listing %s: uses %j, its card says %s", async (spec, registry, used, card) => {
      setUp(spec, registry);
      await open("&tab=installed");
      await contentOf("installed");
      const unused = STORE.filter((p) => !used.includes(`${p.name}@${p.version}`));
      await tab.getByRole("button", { name: `Clean up ${unused.length}` }).waitFor();
      const rows = await usage();
      expect(rows.filter((row) => row.includes("used by 1 project")).map((row) => row.replace(/^.*?(wave-tools|pyro-kit|kit)(\d[\d.]*)used.*$/, "$1@$2"))).toEqual(used);

      await open("");
      await contentOf("projects");
      const bravo = tab.locator('article[aria-label="Bravo"]');
      if (card === "not installable") {
        // Preparing a range can only fail: Edit is all the card offers.
        await bravo.getByTestId("not-installable").getByText(`${spec} cannot be installed as written`).waitFor();
        await bravo.getByTestId("not-installable").getByRole("button", { name: "Edit" }).waitFor();
        expect(await bravo.getByRole("button", { name: /^(Launch|Prepare) Bravo$/ }).count()).toBe(0);
        await snapshot("card-range-edit-only");
      } else {
        await expect.poll(() => bravo.getByRole("button", { name: `${card === "does not suit" ? "Launch" : card} Bravo` }).count()).toBe(1);
        expect(await bravo.getByTestId("not-installable").count()).toBe(0);
        if (card === "does not suit") {
          await expect.poll(() => bravo.getByTestId("unsuited").textContent()).toContain(`${spec} does not suit Houdini 20.5.410`);
          if (!spec.endsWith("@latest")) await snapshot("card-does-not-suit");
        } else {
          expect(await bravo.getByTestId("unsuited").count()).toBe(0);
        }
      }
      expectNoProblems();
    }, 60_000);

    it("asks the registry again after ↻ and after a preparation or launch ends, and the card follows its answer", async () => {
      let registry: Registry = "newest first";
      const asked = () => sent.filter((m) => m.cmd === "quarn_get_package_versions").length;
      const answer = (args: unknown) => answerFrom(registry)(args);
      const projects = [{ ...PROJECTS[0], packageIds: ["acme/wave-tools"], includeDefaultPackage: false }];
      scenario({
        get_projects: { ok: projects },
        sync_pull_projects: { ok: projects },
        sync_push_projects: { ok: projects },
        user_list_team_projects: { ok: [] },
        sessions_list: { ok: [] },
        quarn_list_packages: { ok: STORE },
        quarn_get_package_versions: answer,
      });
      await open("");
      await contentOf("projects");
      const bravo = tab.locator('article[aria-label="Bravo"]');
      await bravo.getByRole("button", { name: "Launch Bravo" }).waitFor();
      // The registry now pins a version the store does not hold: ↻ shows it.
      registry = "ahead of the store";
      const before = asked();
      await tab.getByRole("button", { name: "Refresh all data & check for updates" }).click();
      await bravo.getByRole("button", { name: "Prepare Bravo" }).waitFor();
      expect(asked()).toBeGreaterThan(before);
      await snapshot("card-after-refresh");
      // A preparation started elsewhere (the assistant) ends: the answer is asked for again.
      registry = "newest first";
      await tab.evaluate(() => window.__VO_DISPATCH_EVENT__?.("preparation-progress-event", { projectId: "p-bravo", phase: "complete", message: "Prepared" }));
      await bravo.getByRole("button", { name: "Launch Bravo" }).waitFor();
      registry = "unreachable";
      const beforeLaunch = asked();
      await tab.evaluate(() => window.__VO_DISPATCH_EVENT__?.("launch-progress-event", { projectId: "p-bravo", phase: "complete", message: "Launched" }));
      await expect.poll(asked).toBeGreaterThan(beforeLaunch);
      // Unreachable now: every installed version counts, so the card still launches.
      await bravo.getByRole("button", { name: "Launch Bravo" }).waitFor();
      expectNoProblems();
    }, 60_000);

    it("Clean up offers neither what a project uses nor any version a project with a live session may use, and lists what it removes in one confirmation", async () => {
      // Bravo is running; a Houdini started earlier may still hold 1.0.0 or 1.1.0 of its package.
      const projects = [
        { ...PROJECTS[0], packageIds: ["acme/wave-tools"], includeDefaultPackage: false },
        { ...PROJECTS[2], packageIds: ["studio/kit@2024.1"], includeDefaultPackage: false },
      ];
      scenario({
        get_projects: { ok: projects },
        sync_pull_projects: { ok: projects },
        sync_push_projects: { ok: projects },
        user_list_team_projects: { ok: [] },
        sessions_list: { ok: SESSIONS.filter((s) => s.projectId === "p-bravo") },
        quarn_list_packages: { ok: STORE.filter((p) => p.name !== "pyro-kit") },
        quarn_get_package_versions: answerFrom("newest first"),
      });
      await open("&tab=installed");
      await contentOf("installed");
      await tab.getByRole("button", { name: "Clean up 1" }).click();
      const confirm = tab.getByRole("alertdialog", { name: "Remove 1 unused package?" });
      await confirm.waitFor();
      expect(await confirm.locator("li").allTextContents()).toEqual(["studio/kit@2024.10"]);
      await snapshot("installed-cleanup-confirm");
      await confirm.getByRole("button", { name: "Remove" }).click();
      await expect.poll(() => sent.filter((m) => m.cmd === "quarn_remove_package").map((m) => m.args)).toEqual([{ packageName: "kit", packageVersion: "2024.10" }]);
      expectNoProblems();
    }, 60_000);

    it("Clean up removes the rest, shows a version the package manager kept for a running Houdini as kept at that Clean up and offers it again, the package manager deciding each time", async () => {
      // No project names a package any more, but a Houdini started earlier (its project since deleted) still reads wave-tools 1.2.3.
      const projects = [{ ...PROJECTS[0], packageIds: [], includeDefaultPackage: false }];
      let store = [...STORE];
      const running = { ...SESSIONS[0], sessionId: "s-old", projectId: "p-gone", projectName: null };
      let sessions: unknown[] = [running];
      const IN_USE = {
        code: "package_error",
        message:
          "Failed to remove package: Package wave-tools@1.2.3 is in use by another process; close any running Houdini that depends on it and try again (Device or resource busy (os error 16))",
      };
      scenario({
        get_projects: { ok: projects },
        sync_pull_projects: { ok: projects },
        sync_push_projects: { ok: projects },
        user_list_team_projects: { ok: [] },
        sessions_list: () => ({ ok: sessions }),
        quarn_list_packages: () => ({ ok: store }),
        quarn_remove_package: (args) => {
          const { packageName, packageVersion } = args as { packageName: string; packageVersion: string };
          const held = sessions.some((s) => (s as { state: string }).state !== "exited");
          if (packageName === "wave-tools" && packageVersion === "1.2.3" && held) return { err: IN_USE };
          store = store.filter((p) => !(p.name === packageName && p.version === packageVersion));
          return { ok: null };
        },
      });
      await open("&tab=installed");
      await contentOf("installed");
      sent.length = 0;
      await tab.getByRole("button", { name: "Clean up 7" }).click();
      await tab.getByRole("alertdialog", { name: "Remove 7 unused packages?" }).getByRole("button", { name: "Remove" }).click();
      await tab.getByText("Removed 6 unused packages, kept 1 that a running Houdini was using.").waitFor();
      expect(sent.filter((m) => m.cmd === "quarn_remove_package")).toHaveLength(7);
      const rows = tab.locator('ul[aria-label="Installed packages"] > li');
      await expect.poll(() => rows.count()).toBe(1);
      expect(await rows.first().textContent()).toContain("1.2.3");
      const kept = rows.first().getByRole("status");
      expect(await kept.textContent()).toContain("Kept at the last Clean up: A running Houdini was using it. Clean up again once that Houdini has closed.");
      expect(await rows.first().getByRole("alert").count()).toBe(0);
      // Kept, it is not called unused; Clean up offers it again, for the package manager to decide.
      await rows.first().getByText("in use at the last Clean up", { exact: true }).waitFor();
      expect(await rows.first().getByText("unused", { exact: true }).count()).toBe(0);
      await tab.getByRole("button", { name: "Clean up 1" }).waitFor();
      await snapshot("installed-cleanup-kept-in-use");

      // That Houdini ends: the window cannot see what it held, so the mark stays as answered, in the
      // tense it was answered in, and Clean up asks about it as what the last one kept.
      sessions = [{ ...running, state: "exited", exit: { code: 0, kind: "clean", at: new Date().toISOString() } }];
      const listings = sent.filter((m) => m.cmd === "sessions_list").length;
      await tab.evaluate(() => window.__VO_DISPATCH_EVENT__?.("session-changed-event", null));
      await expect.poll(() => sent.filter((m) => m.cmd === "sessions_list").length).toBeGreaterThan(listings);
      expect(await kept.textContent()).toContain("Kept at the last Clean up: A running Houdini was using it.");
      await snapshot("installed-cleanup-after-houdini-ended");
      // Asked again, the package manager removes it.
      await tab.getByRole("button", { name: "Clean up 1" }).click();
      const again = tab.getByRole("alertdialog", { name: "Remove 1 package kept at the last Clean up?" });
      await again.getByText("Kept at the last Clean up: a running Houdini was using it. It stays if one still is.").waitFor();
      expect(await again.locator("li").allTextContents()).toEqual(["wave-tools@1.2.3"]);
      await snapshot("installed-cleanup-asks-again");
      await again.getByRole("button", { name: "Remove" }).click();
      await tab.getByText("Removed 1 package kept at the last Clean up.").waitFor();
      await expect.poll(() => rows.count()).toBe(0);
      expectNoProblems();
    }, 60_000);
  });

  it("Installed › Clean up waits until every project is known: a team list that fails leaves nothing offered", async () => {
    scenario({ user_list_team_projects: OFFLINE });
    await open("&tab=installed");
    await contentOf("installed");
    await tab.getByText("Clean up is unavailable until every project is known").waitFor();
    expect(await tab.getByRole("button", { name: /^Clean up/ }).count()).toBe(0);
    expect(await tab.getByText("unused", { exact: true }).count()).toBe(0);
    expectNoProblems(/^error: \[Failed to load team projects\]/);
  }, 60_000);

  it("project cards tell the truth: never launched here, a team card's update time, Prepare while a package is missing", async () => {
    scenario({ quarn_list_packages: { ok: INSTALLED_PACKAGES.filter((p) => p.name !== "pyro-kit") } });
    await open("");
    await contentOf("projects");
    const when = (name: string) => tab.locator(`article[aria-label="${name}"] [data-testid="project-when"]`).textContent();
    expect(await when("Delta")).toBe("Never launched here");
    expect(await when("Bravo")).toBe("Last used 3h ago");
    expect(await when("Harbor")).toBe("Updated 5h ago");
    // Bravo's Houdini is installed, but acme/pyro-kit@2.0.1 is not in the store.
    await tab.getByRole("button", { name: "Prepare Bravo" }).waitFor();
    expect(await tab.getByRole("button", { name: "Prepare Bravo" }).getAttribute("title")).toBe("Missing package: acme/pyro-kit@2.0.1");
    await tab.getByRole("button", { name: "Launch Echo" }).waitFor();
    // Without a banner a card keeps to a compact header.
    expect(await tab.locator('article[aria-label="Echo"] [data-testid="compact-header"]').count()).toBe(1);
    expect((await tab.locator('article[aria-label="Echo"]').boundingBox())?.height).toBeLessThan(110);
    expectNoProblems();
  }, 60_000);

  it("a failed launch says why on its card in one sentence, with the code and full text behind Details", async () => {
    const raw = 'Registry refused the request: {"error": {"code": "FORBIDDEN", "message": "package acme/pyro-kit is private"}}';
    scenario({ launch_project: { err: { code: "api_error", message: raw } } });
    await open("");
    await contentOf("projects");
    await tab.getByRole("button", { name: "Launch Bravo" }).click();
    const note = tab.locator('article[aria-label="Bravo"] [data-outcome="error"]');
    await note.waitFor();
    expect(await note.locator("p").first().textContent()).toBe("Launch failed: Package acme/pyro-kit is private.");
    await note.getByRole("button", { name: "Details" }).click();
    await note.getByText("api_error").waitFor();
    await note.getByText(raw).waitFor();
    // The status line repeats it in one line.
    await expect.poll(() => tab.locator("[data-notification-type=error]").textContent()).toBe("Launch failed");
    await snapshot("projects-error-on-card");
    expectNoProblems(/^error: \[Launch failed\]/);
  }, 60_000);

  it("a launch that went ahead without packages leaves a warning on its card", async () => {
    let sessions: unknown[] = SESSIONS;
    scenario({
      launch_project: async () => {
        await tab.evaluate(() => window.__VO_DISPATCH_EVENT__?.("project-packages-missing-event", { projectId: "p-echo", name: "Echo", packageCount: 2 }));
        sessions = [...SESSIONS, { ...SESSIONS[1], sessionId: "s-3", pid: 4400, state: "starting", startedAt: new Date().toISOString(), customName: undefined }];
        await tab.evaluate(() => window.__VO_DISPATCH_EVENT__?.("launch-progress-event", { projectId: "p-echo", phase: "complete", message: "Houdini launched successfully" }));
        return { ok: { success: true, processId: 4400, error: null, logPath: null, reportPath: null } };
      },
      sessions_list: () => ({ ok: sessions }),
    });
    await open("");
    await contentOf("projects");
    await tab.getByRole("button", { name: "Launch Echo" }).click();
    const note = tab.locator('article[aria-label="Echo"] [data-outcome="warning"]');
    await note.waitFor({ timeout: 10_000 });
    expect(await note.textContent()).toContain("Launched without packages: 2 packages could not be installed, so Houdini started without them.");
    expectNoProblems();
  }, 60_000);

  it("Sessions › Recover offers Restore for scenes and Open for a crash log", async () => {
    scenario();
    sent.length = 0;
    await open("&tab=sessions");
    await contentOf("sessions");
    await tab.getByRole("button", { name: "Restore sh010_pyro_v012_bak3.hip" }).waitFor();
    expect(await tab.getByRole("button", { name: "Restore crash.sh010_pyro_v012.txt" }).count()).toBe(0);
    await tab.getByRole("button", { name: "Open crash.sh010_pyro_v012.txt" }).click();
    await expect.poll(() => sent.find((m) => m.cmd === "open_path")?.args).toEqual({ path: "/tmp/houdini_temp/crash.sh010_pyro_v012.txt" });
    expect(sent.some((m) => m.cmd === "sessions_recover")).toBe(false);
    expectNoProblems();
  }, 60_000);

  it("projects reach the account: one push after the start-up pull, one after a project is created", async () => {
    const table = projectTable();
    answer = (cmd, args) => table(cmd, args) ?? { ok: CONTENT[cmd] ?? null };
    sent.length = 0;
    await open("");
    await contentOf("projects");
    await expect.poll(() => sent.filter((m) => m.cmd === "sync_push_projects").length).toBe(1);
    expect(sent.findIndex((m) => m.cmd === "sync_pull_projects")).toBeLessThan(sent.findIndex((m) => m.cmd === "sync_push_projects"));
    await tab.getByRole("button", { name: "New", exact: true }).click();
    await tab.getByLabel("Name").fill("Foxtrot");
    await tab.getByLabel("Houdini version").fill("20.5.410");
    await tab.getByRole("button", { name: "Create project" }).click();
    await tab.locator('article[aria-label="Foxtrot"]').waitFor();
    await expect.poll(() => sent.filter((m) => m.cmd === "sync_push_projects").length).toBe(2);
    expectNoProblems();
  }, 60_000);

  it("destructive actions ask once, the same way; dialogs start on their first field and give the focus back", async () => {
    scenario();
    sent.length = 0;
    await open("");
    await contentOf("projects");
    // The user menu's Log out asks like Settings › Account does.
    await tab.getByRole("button", { name: /^User menu/ }).click();
    await tab.getByRole("menuitem", { name: "Log out" }).click();
    const logOut = tab.getByRole("alertdialog", { name: "Log out of Vostrelle?" });
    await logOut.waitFor();
    expect(sent.some((m) => m.cmd === "clear_credentials")).toBe(false);
    await snapshot("logout-confirm");
    await tab.keyboard.press("Escape");
    await logOut.waitFor({ state: "detached" });
    await expect.poll(activeLabel).toMatch(/^User menu/);

    // The project form: the name field first; Escape with changes asks before dropping them.
    const newButton = tab.getByRole("button", { name: "New", exact: true });
    await newButton.click();
    const form = tab.getByRole("dialog", { name: "New project" });
    await form.waitFor();
    await expect.poll(() => tab.evaluate(() => document.activeElement?.id)).toBe("project-name");
    await tab.keyboard.type("Golf");
    await tab.keyboard.press("Escape");
    const discard = tab.getByRole("alertdialog", { name: "Discard your changes?" });
    await discard.waitFor();
    await snapshot("project-form-discard");
    await discard.getByRole("button", { name: "Keep editing" }).click();
    expect(await tab.getByLabel("Name").inputValue()).toBe("Golf");
    await tab.keyboard.press("Escape");
    await discard.getByRole("button", { name: "Discard" }).click();
    await form.waitFor({ state: "detached" });
    await expect.poll(() => tab.evaluate(() => document.activeElement?.textContent)).toBe("New");
    // Escape again at once after "Keep editing", before that question has given the focus back:
    // it is asked again, and discarding still returns the focus to New, not to a menu used before.
    await newButton.click();
    await form.waitFor();
    await tab.keyboard.type("Hotel");
    await tab.keyboard.press("Escape");
    await discard.waitFor();
    const askedAgainWithNothingFocused = await tab.evaluate(async () => {
      const buttons = [...document.querySelectorAll<HTMLButtonElement>('[role="alertdialog"] button')];
      buttons.find((b) => b.textContent === "Keep editing")?.click();
      for (let i = 0; i < 5; i++) await Promise.resolve(); // the question is gone, its focus return not run
      const nothingFocused = document.activeElement === document.body;
      document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      return nothingFocused;
    });
    expect(askedAgainWithNothingFocused).toBe(true);
    await discard.getByRole("button", { name: "Discard" }).click();
    await form.waitFor({ state: "detached" });
    await expect.poll(() => tab.evaluate(() => document.activeElement?.textContent)).toBe("New");

    // ArrowDown and ArrowUp move between the cards.
    await tab.locator('article[aria-label="Bravo"]').focus();
    await tab.keyboard.press("ArrowDown");
    await expect.poll(activeLabel).toBe("Delta");
    await tab.keyboard.press("ArrowUp");
    await expect.poll(activeLabel).toBe("Bravo");

    // Kill asks once and names the session; Rename starts on its field.
    await open("&tab=sessions");
    await contentOf("sessions");
    await tab.getByRole("button", { name: "More actions for Bravo" }).click();
    await tab.getByRole("menuitem", { name: "Rename" }).click();
    await tab.getByRole("dialog", { name: "Rename session" }).waitFor();
    await expect.poll(() => tab.evaluate(() => document.activeElement?.id)).toBe("session-name");
    await snapshot("session-rename");
    await tab.keyboard.press("Escape");
    await expect.poll(activeLabel).toBe("More actions for Bravo");
    await tab.getByRole("button", { name: "More actions for Bravo" }).click();
    await tab.getByRole("menuitem", { name: "Kill" }).click();
    await tab.getByRole("alertdialog", { name: "Kill Bravo?" }).getByRole("button", { name: "Cancel" }).click();
    expect(sent.some((m) => m.cmd === "sessions_kill")).toBe(false);

    // Yank asks before a version is taken back.
    await open("&tab=packages");
    await contentOf("packages");
    await tab.getByRole("button", { name: /Wave Tools/ }).click();
    await tab.getByRole("button", { name: "Yank 1.2.3" }).click();
    const yank = tab.getByRole("alertdialog", { name: "Yank ada/wave-tools@1.2.3?" });
    await yank.waitFor();
    await yank.getByRole("button", { name: "Cancel" }).click();
    expect(sent.some((m) => m.cmd === "creator_yank_version")).toBe(false);
    await tab.getByRole("button", { name: "Yank 1.2.3" }).click();
    await yank.getByRole("button", { name: "Yank" }).click();
    await expect.poll(() => sent.find((m) => m.cmd === "creator_yank_version")?.args).toEqual({ packagePath: "ada/wave-tools", versionId: "v3", yank: true });

    // New team starts on its name.
    await open("&scope=acme&tab=teams");
    await contentOf("teams");
    await tab.getByRole("button", { name: "New team" }).first().click();
    await expect.poll(() => tab.evaluate(() => document.activeElement?.id)).toBe("team-name");
    await snapshot("team-new");
    expectNoProblems();
  }, 90_000);

  it("the project form's Save stays in view in the smallest window", async () => {
    scenario();
    await tab.setViewportSize({ width: 500, height: 550 });
    try {
      await open("");
      await contentOf("projects");
      await tab.getByRole("button", { name: "More actions for Bravo" }).click();
      await tab.getByRole("menuitem", { name: "Edit" }).click();
      const save = tab.getByRole("button", { name: "Save", exact: true });
      await save.waitFor();
      const box = await save.boundingBox();
      expect(box && box.y + box.height).toBeLessThanOrEqual(550);
      await snapshot("project-form-small-window");
    } finally {
      await tab.setViewportSize({ width: 500, height: 750 });
    }
    expectNoProblems();
  }, 60_000);

  it("offline: a banner with the last sync; a refresh shows it is busy, and a failed one keeps the rows and says so", async () => {
    let offline = false;
    let release: () => void = () => {};
    answer = (cmd) => {
      if (offline && cmd === "user_list_team_projects") return new Promise<Answer>((done) => (release = () => done(OFFLINE)));
      if (offline && (cmd.startsWith("sync_") || cmd.startsWith("user_") || cmd.startsWith("org_") || cmd.startsWith("creator_"))) return OFFLINE;
      return { ok: CONTENT[cmd] ?? null };
    };
    await open("");
    await contentOf("projects");
    await tab.locator('article[aria-label="Harbor"]').waitFor();
    offline = true;
    await tab.getByRole("button", { name: "Refresh all data & check for updates" }).click();
    await tab.getByText("Refreshing...").waitFor();
    release();
    const banner = tab.getByTestId("offline-banner");
    await banner.waitFor();
    expect(await banner.textContent()).toBe("Can’t reach the Vostrelle service. Showing what was loaded before. Last successful sync: Just now.Try again");
    // The team projects stay, with the failure beside them.
    await tab.locator('article[aria-label="Harbor"]').waitFor();
    await tab.locator("[data-stale]").getByText("Could not refresh team projects").waitFor();
    await snapshot("projects-offline");
    offline = false;
    await banner.getByRole("button", { name: "Try again" }).click();
    await banner.waitFor({ state: "detached" });
    expectNoProblems(/^error: \[Failed to (load|pull|send|fetch|sync)/);
  }, 60_000);

  it("an update downloaded in the background opens the prompt once nothing else is going on", async () => {
    scenario({
      "plugin:updater|check": { ok: { version: "1.2.0", date: "2026-12-10", body: "• Faster launches\n• Session recovery", rid: 7 } },
    });
    await open("");
    await tab.locator('[data-view="projects"] [data-state="content"]').first().waitFor({ timeout: 20_000 });
    await tab.evaluate(() => window.__VO_DISPATCH_EVENT__?.("check-for-updates-event", null));
    const prompt = tab.getByRole("dialog", { name: "Update ready to install" });
    const ready = tab.getByRole("button", { name: "Update ready" });
    // The prompt opens by itself when the window has the focus (and then hides the rest of the page
    // from assistive technology); otherwise the status line offers it.
    await expect.poll(async () => (await prompt.count()) + (await ready.count()), { timeout: 10_000 }).toBeGreaterThan(0);
    if (!(await prompt.isVisible())) await ready.click();
    await prompt.waitFor();
    await snapshot("update-prompt");
    await tab.getByRole("button", { name: "Later" }).click();
    await prompt.waitFor({ state: "detached" });
    expectNoProblems();
  }, 60_000);
});
