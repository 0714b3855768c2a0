// Shared by the page tests: build the UI, serve it like the application's scheme handler (with
// its content security policy) and start Debian's Chromium.

import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser } from "playwright-core";
import { build } from "vite";

export const CHROMIUM = "/usr/bin/chromium";
export const UI_DIR = resolve(import.meta.dirname, "..");

// The application's policy for its pages, with the script source it adds for the UI's files.
export const CSP =
  "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self'; script-src 'self'";

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

/** Builds the UI into a fresh temporary folder and returns it. */
export async function buildUi(): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), "vo-ui-dist-"));
  await build({ root: UI_DIR, logLevel: "silent", build: { outDir, emptyOutDir: true } });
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

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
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
}
