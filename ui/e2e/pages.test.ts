// @vitest-environment node
// The built UI in a real browser: each window's page renders into #root under the application's
// content security policy, talking to a fake of the application's message handler.

import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const CHROMIUM = "/usr/bin/chromium";
const UI_DIR = resolve(import.meta.dirname, "..");

// The application's policy for its pages, with the script source it adds for the UI's files.
const CSP =
  "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self'; script-src 'self'";

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

// Serves the build like the application's scheme handler: a path that names no file gets the shell.
function serve(root: string): Promise<Server> {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname)).replace(/^([/\\])+/, "");
    let file = join(root, path);
    if (!file.startsWith(root) || path === "" || !existsSync(file)) file = join(root, "index.html");
    const headers: Record<string, string> = { "Content-Type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = CSP;
    response.writeHead(200, headers);
    response.end(readFileSync(file));
  });
  return new Promise((ready) => server.listen(0, "127.0.0.1", () => ready(server)));
}

// Runs in the page before its scripts; the test names the window's label in the query.
function fakeApplication() {
  const w = window as unknown as Record<string, unknown>;
  w.__VO_WINDOW_LABEL__ = new URLSearchParams(location.search).get("window") ?? "";
  const sent: unknown[] = [];
  w.__sent = sent;
  w.webkit = {
    messageHandlers: {
      vo_ipc: {
        postMessage(message: unknown) {
          sent.push(JSON.parse(JSON.stringify(message)));
          return Promise.resolve(JSON.stringify({ ok: null }));
        },
      },
    },
  };
}

describe.skipIf(!existsSync(CHROMIUM))("built pages in Chromium", () => {
  let outDir: string;
  let server: Server;
  let browser: Browser;
  let tab: Page;
  let origin: string;
  const problems: string[] = [];

  beforeAll(async () => {
    outDir = mkdtempSync(join(tmpdir(), "vo-ui-dist-"));
    await build({ root: UI_DIR, logLevel: "silent", build: { outDir, emptyOutDir: true } });
    server = await serve(outDir);
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    // One tab for all cases: opening a tab costs seconds on a busy machine, navigating does not.
    tab = await browser.newPage();
    tab.on("console", (m) => {
      if (m.type() === "error" || m.type() === "warning") problems.push(`${m.type()}: ${m.text()}`);
    });
    tab.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
    tab.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
    await tab.addInitScript(fakeApplication);
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    await new Promise((done) => (server ? server.close(done) : done(undefined)));
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  });

  it.each([
    ["main", "main", "/"],
    ["cropper", "cropper", "/"],
    ["logs", "logs", "/some/route"],
  ])("window %j renders the %s page into #root without a single error", async (label, page, path) => {
    problems.length = 0;
    await tab.goto(`${origin}${path}?window=${label}`);
    await tab.locator(`#root > [data-page="${page}"]`).waitFor({ timeout: 20_000 });
    expect(await tab.evaluate(() => typeof window.__VO_DISPATCH_EVENT__)).toBe("function");
    expect(problems).toEqual([]);
  }, 30_000);
});
