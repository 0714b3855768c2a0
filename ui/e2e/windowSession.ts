// The main window's built page in Chromium against a fake backend whose every answer the test
// gives, for the page tests of the window's flows: screenshots into test-results/<folder>/, an
// accessibility scan with each, and every console error counted as a fault.

import { mkdirSync, readFileSync, rmSync } from "node:fs";
import type { Server } from "node:http";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { expect } from "vitest";
import { CONTENT } from "./fixtures";
import { UI_DIR, buildUi, launchChromium, serve } from "./harness";

export type Answer = { ok: unknown } | { err: unknown } | "hang";
export type Responder = (cmd: string, args: unknown) => Answer | Promise<Answer> | undefined;

const AXE = readFileSync(join(UI_DIR, "node_modules/axe-core/axe.min.js"), "utf8");

// Runs in the page before its scripts: the window label, the stored scope and tab from the
// query, and a message handler that asks the test for every answer.
function fakeApplication() {
  const w = window as unknown as Record<string, unknown>;
  const query = new URLSearchParams(location.search);
  w.__VO_WINDOW_LABEL__ = query.get("window") ?? "main";
  const scope = query.get("scope");
  localStorage.setItem("vostrelle-scope", JSON.stringify({ state: { scope: scope ? { kind: "organization", slug: scope } : { kind: "personal" } }, version: 2 }));
  localStorage.setItem("vostrelle-navigation", JSON.stringify({ state: { activeTab: query.get("tab") ?? "projects" }, version: 1 }));
  w.webkit = {
    messageHandlers: {
      vo_ipc: {
        postMessage(message: unknown) {
          const ask = w.__fakeBackend as (m: unknown) => Promise<string | null>;
          // A null answer never resolves: the page stays where it is.
          return ask(JSON.parse(JSON.stringify(message))).then((reply) => (reply === null ? new Promise(() => {}) : reply));
        },
      },
    },
  };
}

/** A reply the test gives later: the page waits on it meanwhile. */
export function deferred(): { promise: Promise<Answer>; resolve: (answer: Answer) => void } {
  let resolve: (answer: Answer) => void = () => {};
  const promise = new Promise<Answer>((r) => (resolve = r));
  return { promise, resolve };
}

export class WindowSession {
  tab!: Page;
  readonly sent: { cmd: string; args: unknown }[] = [];
  readonly problems: string[] = [];
  private browser!: Browser;
  private server!: Server;
  private outDir = "";
  private origin = "";
  private responder: Responder = () => undefined;

  constructor(private readonly shots: string) {}

  async start(): Promise<void> {
    rmSync(this.shots, { recursive: true, force: true });
    mkdirSync(this.shots, { recursive: true });
    this.outDir = await buildUi();
    ({ server: this.server, origin: this.origin } = await serve(this.outDir));
    this.browser = await launchChromium();
    this.tab = await this.browser.newPage({ viewport: { width: 500, height: 750 } });
    this.tab.on("console", (m) => {
      if (m.type() === "error" || m.type() === "warning") this.problems.push(`${m.type()}: ${m.text()}`);
    });
    this.tab.on("pageerror", (e) => this.problems.push(`pageerror: ${e.message}`));
    this.tab.on("requestfailed", (r) => this.problems.push(`request failed: ${r.url()}`));
    await this.tab.exposeFunction("__fakeBackend", async (message: { kind: string; cmd?: string; args?: unknown }) => {
      if (message.kind !== "invoke" || !message.cmd) return JSON.stringify({ ok: null });
      this.sent.push({ cmd: message.cmd, args: message.args });
      const reply = (await this.responder(message.cmd, message.args)) ?? { ok: CONTENT[message.cmd] ?? null };
      return reply === "hang" ? null : JSON.stringify(reply);
    });
    await this.tab.addInitScript(fakeApplication);
  }

  async stop(): Promise<void> {
    await this.browser?.close();
    await new Promise((done) => (this.server ? this.server.close(done) : done(undefined)));
    if (this.outDir) rmSync(this.outDir, { recursive: true, force: true });
  }

  /** Answers with the responder's reply, else the fixtures' content. */
  respond(responder: Responder): void {
    this.responder = responder;
  }

  async open(query: string, view: string): Promise<void> {
    this.problems.length = 0;
    this.sent.length = 0;
    await this.tab.goto(`${this.origin}/?window=main${query}&tab=${view}`);
    await this.tab.locator(`[data-view="${view}"] [data-state]:not([data-state="loading"])`).first().waitFor({ timeout: 20_000 });
  }

  /** The arguments of the last call of a command, once it has been made. */
  async lastArgs(cmd: string): Promise<unknown> {
    await expect.poll(() => this.sent.some((s) => s.cmd === cmd), { timeout: 10_000 }).toBe(true);
    return this.sent.filter((s) => s.cmd === cmd).at(-1)?.args;
  }

  calls(cmd: string): number {
    return this.sent.filter((s) => s.cmd === cmd).length;
  }

  async event(name: string, payload: unknown): Promise<void> {
    await this.tab.evaluate(([n, p]) => window.__VO_DISPATCH_EVENT__?.(n as string, p), [name, payload] as const);
  }

  async snapshot(name: string): Promise<void> {
    await this.tab.waitForTimeout(150);
    await this.tab.screenshot({ path: join(this.shots, `${name}.png`) });
    await this.tab.evaluate(AXE);
    const serious = await this.tab.evaluate(async () => {
      const axe = (window as unknown as { axe: { run: (ctx: unknown, opts: unknown) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[] }[] }[] }> } }).axe;
      const result = await axe.run(document, { resultTypes: ["violations"] });
      return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    });
    expect(serious, `accessibility of ${name}`).toEqual([]);
  }

  /** No console error or warning, except the reports of the failures a case provoked on purpose. */
  expectNoProblems(allowed: RegExp | null = null): void {
    expect(this.problems.filter((p) => !(allowed && allowed.test(p)))).toEqual([]);
  }
}
