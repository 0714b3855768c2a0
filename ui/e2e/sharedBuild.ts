// Run once before a test run's files: a folder in which the first page test to start builds the UI
// for every page test of the run (`buildUi`), removed after the run. Building once instead of once
// per file keeps the page tests' start within its time on a loaded machine; a run of unit tests
// alone builds nothing.

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    uiBuildDir: string;
  }
}

export default function setup(project: TestProject): () => void {
  const dir = mkdtempSync(join(tmpdir(), "vo-ui-build-"));
  project.provide("uiBuildDir", dir);
  return () => rmSync(dir, { recursive: true, force: true });
}
