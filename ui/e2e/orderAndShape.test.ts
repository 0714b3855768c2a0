// @vitest-environment node
// Installed's package list in order and Clean up's result in its question's words, and Publish
// keeping its shape while it packs again and saying why a step failed, in Chromium at the window's
// size against a fake backend. Each state is photographed into test-results/order-and-shape/ and
// scanned for accessibility faults.

import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { PROJECTS, SESSIONS } from "./fixtures";
import { CHROMIUM } from "./harness";
import { deferred, startedWindowSession, type Answer } from "./windowSession";

const stored = (name: string, version: string) => ({ name, version, description: null, author: null, source: "registry", compatible: true, houdiniCompat: null, platform: null, createdAt: null });
const inUse = (name: string, version: string) => ({
  code: "package_error",
  message: `Failed to remove package: Package ${name}@${version} is in use by another process; close any running Houdini that depends on it and try again (Device or resource busy (os error 16))`,
});

const PACK = {
  archivePath: "/home/ada/.vostrelle/archives/ada-ocean-kit-0.1.0.zip",
  sha256: "3f0a1c9e5b7d2a4f6e8c0b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a",
  signature: "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3",
  keyId: "a1b2c3d4e5f60708",
  name: "ada/ocean-kit",
  version: "0.1.0",
  sizeBytes: 5_400_000,
};
const MANIFEST = { path: "ada/ocean-kit", name: "Ocean Kit", version: "0.1.0", description: "Ocean spectra", houdiniMin: "20.5", houdiniMax: null };
const BUCKET = { id: "st-1", type: "s3", name: "Studio bucket", endpointUrl: null, bucket: "ada-releases", region: null, pathPrefix: null, publicUrlBase: null, providerUsername: null, createdAt: null, updatedAt: null };
// The manifest reader's message: where, the line with a caret under the place, then what is wrong.
const PARSE_ERROR = {
  code: "validation_error",
  message: "Failed to parse quarn.toml: TOML parse error at line 3, column 11\n  |\n3 | version = 0.1.0\n  |           ^\ninvalid float literal\n",
};
// The archive folder's failure names the operation and the path, without its cause.
const WRITE_ERROR = { code: "package_error", message: "Failed to pack package: failed to create archive /home/ada/.vostrelle/archives/ada-ocean-kit-0.2.0.zip" };

describe.skipIf(!existsSync(CHROMIUM))("Installed's order and Publish's shape in Chromium", () => {
  const w = startedWindowSession("order-and-shape");

  it("Installed lists packages by name, then by version, and Clean up says what it removed as its question named it", async () => {
    let store = [stored("pyro-kit", "1.0.0"), stored("wave-tools", "1.2.3"), stored("pyro-kit", "1.2.1"), stored("aero-tools", "0.3.0"), stored("pyro-kit", "1.10.0")];
    const projects = [{ ...PROJECTS[0], packageIds: [], includeDefaultPackage: false }];
    // A Houdini whose project is gone still reads wave-tools 1.2.3 at the first Clean up.
    const running = { ...SESSIONS[0], sessionId: "s-old", projectId: "p-gone", projectName: null };
    let held = true;
    w.respond((cmd, args) => {
      if (cmd === "get_projects" || cmd === "sync_pull_projects" || cmd === "sync_push_projects") return { ok: projects };
      if (cmd === "user_list_team_projects") return { ok: [] };
      if (cmd === "sessions_list") return { ok: [running] };
      if (cmd === "quarn_list_packages") return { ok: store };
      if (cmd === "quarn_remove_package") {
        const { packageName, packageVersion } = args as { packageName: string; packageVersion: string };
        if (held && packageName === "wave-tools") return { err: inUse(packageName, packageVersion) };
        store = store.filter((p) => !(p.name === packageName && p.version === packageVersion));
        return { ok: null };
      }
      return undefined;
    });
    await w.open("", "installed");
    const rows = w.tab.locator('ul[aria-label="Installed packages"] > li');
    const listed = () => rows.evaluateAll((items) => items.map((li) => `${li.querySelector("span.font-mono")?.textContent}@${li.querySelector("span.font-mono + span")?.textContent}`));
    await w.tab.getByRole("button", { name: "Clean up 5" }).waitFor();
    expect(await listed()).toEqual(["aero-tools@0.3.0", "pyro-kit@1.0.0", "pyro-kit@1.2.1", "pyro-kit@1.10.0", "wave-tools@1.2.3"]);
    await w.snapshot("installed-in-order");

    const summary = w.tab.locator('[data-view="installed"] [data-outcome]').filter({ hasText: "Cleaned up" });
    await w.tab.getByRole("button", { name: "Clean up 5" }).click();
    await w.tab.getByRole("alertdialog", { name: "Remove 5 unused packages?" }).getByRole("button", { name: "Remove" }).click();
    await expect.poll(() => summary.textContent()).toContain("Cleaned up: Removed 4 unused packages, kept 1 that a running Houdini was using.");

    // Another version arrives beside the kept one; that Houdini has let go meanwhile.
    store = [...store, stored("beam", "2.0.0")];
    held = false;
    await w.tab.getByRole("button", { name: "Refresh all data & check for updates" }).click();
    await w.tab.getByRole("button", { name: "Clean up 2" }).click();
    const question = w.tab.getByRole("alertdialog", { name: "Remove 1 unused package and 1 kept at the last Clean up?" });
    expect(await question.locator("li").allTextContents()).toEqual(["beam@2.0.0", "wave-tools@1.2.3"]);
    await question.getByRole("button", { name: "Remove" }).click();
    await expect.poll(() => summary.textContent()).toContain("Cleaned up: Removed 1 unused package and 1 kept at the last Clean up.");
    expect(await summary.textContent()).not.toContain("2 unused");
    await expect.poll(() => rows.count()).toBe(0);
    await w.snapshot("cleanup-removed-unused-and-kept");
    w.expectNoProblems();
  }, 60_000);

  it("Publish keeps its shape while it packs again, keeps a manifest that read when its archive cannot be written, and shows a parse error as written", async () => {
    let manifest: Answer = { ok: MANIFEST };
    let packed: Answer | Promise<Answer> = { ok: PACK };
    w.respond((cmd) => {
      if (cmd === "plugin:dialog|open") return { ok: "/home/ada/dev/ocean-kit" };
      if (cmd === "quarn_read_package_manifest") return manifest;
      if (cmd === "quarn_pack_package") return packed;
      if (cmd === "list_storage") return { ok: [BUCKET] };
      return undefined;
    });
    await w.open("", "packages");
    await w.tab.getByRole("button", { name: "Publish…" }).click();
    const publish = w.tab.getByRole("dialog", { name: "Publish a package" });
    await publish.getByRole("button", { name: "Choose folder…" }).click();
    await publish.getByRole("button", { name: "Pack", exact: true }).click();
    await publish.getByLabel("Upload to").waitFor();
    const packedHeight = (await publish.boundingBox())?.height ?? 0;
    expect(packedHeight).toBeGreaterThan(250);

    // Packing again: the dialog stays as it was, without a Publish of the earlier archive meanwhile.
    const later = deferred();
    manifest = { ok: { ...MANIFEST, version: "0.2.0" } };
    packed = later.promise;
    await publish.getByRole("button", { name: "Pack again" }).click();
    await publish.getByRole("button", { name: "Packing…" }).waitFor();
    expect((await publish.boundingBox())?.height).toBe(packedHeight);
    expect(await publish.getByText(PACK.sha256).count()).toBe(1);
    expect(await publish.getByRole("button", { name: "Publish", exact: true }).isDisabled()).toBe(true);
    await w.snapshot("publish-packing-again");

    // Its archive cannot be written: the manifest it read stays named, with the message under it, and
    // nothing is left to publish.
    later.resolve({ err: WRITE_ERROR });
    await publish.getByRole("alert").filter({ hasText: WRITE_ERROR.message }).waitFor();
    await publish.getByText("ada/ocean-kit version 0.2.0").waitFor();
    expect(await publish.getByText(PACK.sha256).count()).toBe(0);
    expect(await publish.getByRole("button", { name: "Publish", exact: true }).count()).toBe(0);
    await w.snapshot("publish-archive-not-written");

    // The manifest no longer parses: its message keeps its lines, the caret under the column.
    manifest = packed = { err: PARSE_ERROR };
    await publish.getByRole("button", { name: "Pack", exact: true }).click();
    const shown = publish.locator("pre[role=alert]");
    await shown.waitFor();
    expect(await shown.textContent()).toBe(PARSE_ERROR.message);
    expect(await shown.evaluate((e) => [getComputedStyle(e).whiteSpace, getComputedStyle(e).fontFamily.includes("mono"), getComputedStyle(e).overflowX])).toEqual(["pre", true, "auto"]);
    // The caret stands under the column the message names.
    const lines = (await shown.innerText()).split("\n");
    expect(lines[3]?.indexOf("^")).toBe((lines[2]?.indexOf("| ") ?? 0) + 2 + 10);
    expect(await publish.getByText("ada/ocean-kit version").count()).toBe(0);
    await w.snapshot("publish-parse-error");
    w.expectNoProblems();
  }, 60_000);

  it("Publish for an organization without storage offers Try again, which lists it once there is one", async () => {
    let storage: unknown[] = [];
    w.respond((cmd) => {
      if (cmd === "plugin:dialog|open") return { ok: "/home/ada/dev/ocean-kit" };
      if (cmd === "quarn_read_package_manifest") return { ok: MANIFEST };
      if (cmd === "quarn_pack_package") return { ok: PACK };
      if (cmd === "list_storage") return { ok: storage };
      return undefined;
    });
    await w.open("&scope=acme", "packages");
    await w.tab.getByRole("button", { name: "Publish…" }).click();
    const publish = w.tab.getByRole("dialog", { name: "Publish a package" });
    await publish.getByRole("button", { name: "Choose folder…" }).click();
    await publish.getByRole("button", { name: "Pack", exact: true }).click();
    const none = publish.getByRole("status").filter({ hasText: "The organization Acme Studios has no storage yet. Add one on the Vostrelle website, then try again." });
    await none.waitFor();
    expect(await publish.getByRole("button", { name: "Publish", exact: true }).isDisabled()).toBe(true);
    await w.snapshot("publish-no-storage-try-again");

    storage = [BUCKET];
    const asked = w.calls("list_storage");
    await none.getByRole("button", { name: "Try again" }).click();
    await publish.getByLabel("Upload to").waitFor();
    expect(w.calls("list_storage")).toBe(asked + 1);
    expect(await publish.getByText("has no storage yet").count()).toBe(0);
    expect(await publish.getByRole("button", { name: "Publish", exact: true }).isEnabled()).toBe(true);
    w.expectNoProblems();
  }, 60_000);
});
