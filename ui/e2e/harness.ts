// Shared by the page tests: build the UI, serve it like the application's scheme handler (with
// its content security policy) and start Debian's Chromium.

import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { build } from "vite";
import { inject } from "vitest";

export const CHROMIUM = "/usr/bin/chromium";
export const UI_DIR = resolve(import.meta.dirname, "..");

/** Where a page test's pictures go: test-results/<name>/, or <name>/ under $VO_UI_TEST_OUTPUT. */
export function shotsDir(name: string): string {
  return join(process.env.VO_UI_TEST_OUTPUT ?? join(UI_DIR, "test-results"), name);
}

// The application's policy for its pages, with the script source it adds for the UI's files.
export const CSP =
  "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self'; script-src 'self'";

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

function buildInto(outDir: string): Promise<unknown> {
  return build({ root: UI_DIR, logLevel: "silent", build: { outDir, emptyOutDir: true } });
}

/**
 * Builds the UI in `dir`/dist once for all the files of a run: the first to ask builds it, the
 * others wait until it is there (or failed).
 */
async function buildShared(dir: string): Promise<string> {
  const dist = join(dir, "dist");
  const built = join(dir, "built");
  const failed = join(dir, "failed");
  try {
    mkdirSync(join(dir, "building"));
  } catch {
    while (!existsSync(built)) {
      if (existsSync(failed)) throw new Error(`The UI build of another page test failed: ${readFileSync(failed, "utf8")}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return dist;
  }
  try {
    await buildInto(dist);
  } catch (error) {
    writeFileSync(failed, String(error));
    throw error;
  }
  writeFileSync(built, "");
  return dist;
}

/** The built UI in a fresh temporary folder of the caller's own, which it removes. */
export async function buildUi(): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), "vo-ui-dist-"));
  const shared = inject("uiBuildDir");
  try {
    if (shared) cpSync(await buildShared(shared), outDir, { recursive: true });
    else await buildInto(outDir);
  } catch (error) {
    rmSync(outDir, { recursive: true, force: true });
    throw error;
  }
  return outDir;
}

/** Serves a build on 127.0.0.1; a path that names no file gets the shell. */
export function serve(root: string): Promise<{ server: Server; origin: string }> {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname)).replace(/^([/\\])+/, "");
    let file = join(root, path);
    if (!file.startsWith(root) || path === "" || !existsSync(file)) file = join(root, "index.html");
    const headers: Record<string, string> = { "Content-Type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = CSP;
    response.writeHead(200, headers);
    response.end(readFileSync(file));
  });
  return new Promise((ready) =>
    server.listen(0, "127.0.0.1", () => ready({ server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` })),
  );
}

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * Starts Chromium with a home of its own, removed when the browser goes: Chromium and GLib write
 * their profiles, certificate stores, crash reports and settings caches below the home whatever
 * the profile folder, and a test run must leave the invoking user's home as it was.
 */
export async function launchChromium(): Promise<Browser> {
  const home = mkdtempSync(join(tmpdir(), "vo-chromium-home-"));
  const env: Record<string, string> = {};
  for (const [name, value] of Object.entries(process.env)) if (value !== undefined) env[name] = value;
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_STATE_HOME: join(home, ".local/state"),
  });
  let browser: Browser;
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, env, args: CHROMIUM_ARGS });
  } catch (error) {
    rmSync(home, { recursive: true, force: true });
    throw error;
  }
  browser.on("disconnected", () => rmSync(home, { recursive: true, force: true }));
  return browser;
}

// Runs in the main window's page before its scripts: the window label, the stored scope and tab
// from the query, and a message handler that asks the test (its "__fakeBackend") for every answer.
export function fakeMainWindow() {
  const w = window as unknown as Record<string, unknown>;
  const query = new URLSearchParams(location.search);
  w.__VO_WINDOW_LABEL__ = query.get("window") ?? "main";
  const scope = query.get("scope");
  localStorage.setItem(
    "vostrelle-scope",
    JSON.stringify({ state: { scope: scope ? { kind: "organization", slug: scope } : { kind: "personal" } }, version: 2 }),
  );
  localStorage.setItem("vostrelle-navigation", JSON.stringify({ state: { activeTab: query.get("tab") ?? "projects" }, version: 1 }));
  w.webkit = {
    messageHandlers: {
      vo_ipc: {
        postMessage(message: unknown) {
          const ask = w.__fakeBackend as (m: unknown) => Promise<string | null>;
          // A null answer never resolves: the page stays in its loading state.
          return ask(JSON.parse(JSON.stringify(message))).then((reply) => (reply === null ? new Promise(() => {}) : reply));
        },
      },
    },
  };
}

const AXE = readFileSync(join(UI_DIR, "node_modules/axe-core/axe.min.js"), "utf8");
type AxeRun = (ctx: unknown, opts: unknown) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[] }[] }[] }>;

/** The page's serious and critical accessibility faults, one line each; with `rules`, every fault of those rules. */
export async function accessibilityFaults(tab: Page, rules: string[] | null = null): Promise<string[]> {
  await tab.evaluate(AXE);
  return tab.evaluate(async (only) => {
    const axe = (window as unknown as { axe: { run: AxeRun } }).axe;
    const result = await axe.run(document, only ? { runOnly: { type: "rule", values: only }, resultTypes: ["violations"] } : { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => only !== null || v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  }, rules);
}

// The main window's shell, whichever view or dialog shows: one main landmark, a first-level
// heading, everything inside landmarks and only the roles its elements allow.
export const SHELL_RULES = ["landmark-one-main", "page-has-heading-one", "region", "aria-allowed-role", "landmark-no-duplicate-main", "landmark-unique"];
