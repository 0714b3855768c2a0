// The main window's built page in Chromium against a fake backend whose every answer the test
// gives, for the page tests of the window's flows: screenshots into test-results/<folder>/, an
// accessibility scan with each, and every console error counted as a fault.

import { mkdirSync, rmSync } from "node:fs";
import type { Server } from "node:http";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, expect } from "vitest";
import { CONTENT } from "./fixtures";
import { SHELL_RULES, accessibilityFaults, buildUi, fakeMainWindow, launchChromium, serve, shotsDir } from "./harness";

export type Answer = { ok: unknown } | { err: unknown } | "hang";
export type Responder = (cmd: string, args: unknown) => Answer | Promise<Answer> | undefined;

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
    await this.tab.addInitScript(fakeMainWindow);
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

  /** Loads the main window's page without waiting for any view (the sign-in screen has none). */
  async goto(query: string): Promise<void> {
    this.problems.length = 0;
    this.sent.length = 0;
    await this.tab.goto(`${this.origin}/?window=main${query}`);
  }

  async open(query: string, view: string): Promise<void> {
    await this.goto(`${query}&tab=${view}`);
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
    expect(await accessibilityFaults(this.tab), `accessibility of ${name}`).toEqual([]);
    expect(await accessibilityFaults(this.tab, SHELL_RULES), `landmarks and roles of ${name}`).toEqual([]);
  }

  /** No console error or warning, except the reports of the failures a case provoked on purpose. */
  expectNoProblems(allowed: RegExp | null = null): void {
    expect(this.problems.filter((p) => !(allowed && allowed.test(p)))).toEqual([]);
  }
}

/**
 * The window session of one file's tests, started before them and stopped after them, its pictures
 * in `shotsDir(name)`. Call it in the file's `describe`.
 */
export function startedWindowSession(name: string): WindowSession {
  const w = new WindowSession(shotsDir(name));
  beforeAll(() => w.start(), 180_000);
  afterAll(() => w.stop());
  return w;
}
