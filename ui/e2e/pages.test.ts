// @vitest-environment node
// The built UI in a real browser: each window's page renders into #root under the application's
// content security policy, talking to a fake of the application's message handler. The cropper
// window's page is then driven at its window's size: it loads the requested image, frames it at
// the requested ratio and answers the main window alone with the crop encoded as the file name
// says; its states are photographed into test-results/cropper/ and scanned for accessibility faults.

import { existsSync, mkdirSync, rmSync } from "node:fs";
import type { Server } from "node:http";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CHROMIUM, accessibilityFaults, buildUi, launchChromium, serve, shotsDir } from "./harness";

const SHOTS = shotsDir("cropper");

type Message = { kind: string; cmd?: string; args?: unknown; event?: string; payload?: unknown; target?: string };

// Runs in the page before its scripts; the test names the window's label in the query. "The file"
// the cropper reads is a data URL the test puts on the window.
function fakeApplication() {
  const w = window as unknown as Record<string, unknown>;
  w.__VO_WINDOW_LABEL__ = new URLSearchParams(location.search).get("window") ?? "";
  const sent: unknown[] = [];
  w.__sent = sent;
  w.webkit = {
    messageHandlers: {
      vo_ipc: {
        postMessage(message: { cmd?: string }) {
          sent.push(JSON.parse(JSON.stringify(message)));
          if (message.cmd === "read_image_as_data_url") return Promise.resolve(JSON.stringify({ ok: w.__image }));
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

  it("the signed-out main window loads neither the signed-in application nor the dialog and menu primitives", async () => {
    problems.length = 0;
    await tab.goto(`${origin}/?window=main`);
    await tab.getByTestId("sign-in").waitFor({ timeout: 20_000 });
    const scripts = await tab.evaluate(() =>
      performance.getEntriesByType("resource").map((e) => e.name.split("/").pop() ?? "").filter((n) => n.endsWith(".js")),
    );
    expect(scripts.some((n) => n.startsWith("vendor-react-"))).toBe(true);
    expect(scripts.filter((n) => /^(Shell|vendor-radix|vendor-form)-/.test(n))).toEqual([]);
    expect(problems).toEqual([]);
  }, 30_000);

  async function snapshot(name: string) {
    await tab.waitForTimeout(150);
    await tab.screenshot({ path: join(SHOTS, `${name}.png`) });
    expect(await accessibilityFaults(tab), `accessibility of ${name}`).toEqual([]);
  }

  const sent = () => tab.evaluate(() => (window as unknown as { __sent: Message[] }).__sent);

  it("the cropper window waits for a request at its own size", async () => {
    rmSync(SHOTS, { recursive: true, force: true });
    mkdirSync(SHOTS, { recursive: true });
    await tab.setViewportSize({ width: 720, height: 540 });
    await tab.goto(`${origin}/?window=cropper`);
    await tab.getByText("Waiting for image…").waitFor({ timeout: 20_000 });
    await snapshot("waiting");
    // "The file": a 1200 x 600 picture drawn by the page itself.
    await tab.evaluate(() => {
      const canvas = document.createElement("canvas");
      canvas.width = 1200;
      canvas.height = 600;
      const c = canvas.getContext("2d")!;
      const g = c.createLinearGradient(0, 0, 1200, 600);
      g.addColorStop(0, "#0ea5e9");
      g.addColorStop(1, "#a21caf");
      c.fillStyle = g;
      c.fillRect(0, 0, 1200, 600);
      c.fillStyle = "#fde047";
      c.beginPath();
      c.arc(820, 260, 120, 0, Math.PI * 2);
      c.fill();
      (window as unknown as { __image: string }).__image = canvas.toDataURL("image/png");
    });
  }, 30_000);

  it.each([
    // The aspect 0 crops at 5:1; zoom 2 halves the region.
    ["shot.PNG", 0, "2", "iVBORw0KGgo", 600, 120],
    ["photo.jpg", 2, "1", "/9j/", 1200, 600],
    ["no-dot", 4, "1", "/9j/", 1200, 300],
    ["art.webp", 3, "1.5", "UklGR", 800, 267],
  ])("%s at aspect %s and zoom %s is answered to the main window as %s data of %dx%d", async (fileName, aspect, zoom, magic, width, height) => {
    problems.length = 0;
    await tab.evaluate(() => ((window as unknown as { __sent: unknown[] }).__sent.length = 0));
    await tab.evaluate(
      ([name, ratio]) => window.__VO_DISPATCH_EVENT__!("cropper-open-event", { requestId: `req-${name}`, filePath: `/pics/${name}`, fileName: name, aspect: ratio }),
      [fileName, aspect] as const,
    );
    await tab.getByTestId("crop-frame").waitFor();
    await tab.locator("#cropper-zoom").fill(zoom);
    if (fileName === "shot.PNG") await snapshot("framed");
    await tab.getByTestId("cropper-save").click();
    await tab.getByText("Waiting for image…").waitFor();

    const messages = await sent();
    expect(messages[0]).toEqual({ kind: "invoke", cmd: "read_image_as_data_url", args: { filePath: `/pics/${fileName}` } });
    const answer = messages.find((m) => m.kind === "emit");
    expect(answer).toMatchObject({ event: "cropper-result-event", target: "main", payload: { requestId: `req-${fileName}`, fileName } });
    const base64 = (answer!.payload as { base64: string }).base64;
    expect(base64.startsWith(magic)).toBe(true);
    const size = await tab.evaluate(
      (b64) =>
        new Promise<[number, number]>((done, fail) => {
          const image = new Image();
          image.onload = () => done([image.naturalWidth, image.naturalHeight]);
          image.onerror = () => fail(new Error("undecodable"));
          image.src = `data:image/*;base64,${b64}`;
        }),
      base64,
    );
    expect(size).toEqual([width, height]);
    expect(messages.at(-1)).toEqual({ kind: "invoke", cmd: "cropper_close", args: {} });
    expect(problems).toEqual([]);
  }, 60_000);

  it("the cropper names what it crops: the splash at 16:9", async () => {
    await tab.evaluate(() => window.__VO_DISPATCH_EVENT__!("cropper-open-event", { requestId: "s", filePath: "/pics/splash.png", fileName: "splash.png", aspect: 16 / 9 }));
    await tab.getByTestId("crop-frame").waitFor();
    expect(await tab.getByTestId("cropper-title").textContent()).toBe("Crop splash: splash.png");
    expect(await tab.getByTestId("cropper-save").textContent()).toBe("Save splash");
    await tab.getByTestId("cropper-cancel").click();
    await tab.getByText("Waiting for image…").waitFor();
  }, 60_000);

  it("Cancel answers with no image, and Escape does the same", async () => {
    for (const how of ["button", "escape"]) {
      await tab.evaluate(() => ((window as unknown as { __sent: unknown[] }).__sent.length = 0));
      await tab.evaluate((id) => window.__VO_DISPATCH_EVENT__!("cropper-open-event", { requestId: id, filePath: "/pics/a.png", fileName: "a.png", aspect: 5 }), how);
      await tab.getByTestId("crop-frame").waitFor();
      if (how === "button") await tab.getByTestId("cropper-cancel").click();
      else await tab.keyboard.press("Escape");
      await tab.getByText("Waiting for image…").waitFor();
      const emitted = (await sent()).filter((m) => m.kind === "emit");
      expect(emitted).toEqual([{ kind: "emit", event: "cropper-result-event", target: "main", payload: { requestId: how, base64: null, fileName: null } }]);
    }
  }, 60_000);

  it("the logs window: both tabs pass the scan, the log takes the focus, and Build says when there is none yet", async () => {
    await tab.setViewportSize({ width: 720, height: 540 });
    await tab.goto(`${origin}/?window=logs`);
    await tab.getByTestId("app-log").waitFor({ timeout: 20_000 });
    await tab.getByTestId("app-log").focus();
    expect(await tab.evaluate(() => document.activeElement?.getAttribute("data-testid"))).toBe("app-log");
    await snapshot("logs-app");
    await tab.getByRole("tab", { name: "Build" }).click();
    await tab.getByTestId("build-empty").waitFor();
    expect(await tab.getByTestId("build-empty").textContent()).toMatch(/^No build yet\./);
    await snapshot("logs-build-empty");
  }, 60_000);
});
