// @vitest-environment node
// The built UI in a real browser: each window's page renders into #root under the application's
// content security policy, talking to a fake of the application's message handler.

import { existsSync, rmSync } from "node:fs";
import type { Server } from "node:http";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CHROMIUM, buildUi, launchChromium, serve } from "./harness";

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
    outDir = await buildUi();
    ({ server, origin } = await serve(outDir));
    browser = await launchChromium();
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
