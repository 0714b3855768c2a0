import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { err, installFakeBridge, ok, type FakeBridge } from "../../test/fakeBridge";
import { PERSONAL, useScope } from "../../stores/shell";
import { PublishDialog, storageOwner } from "./PublishDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const MANIFEST = { path: "ada/newpkg", name: "newpkg", version: "1.0.0", description: null, houdiniMin: null, houdiniMax: null };
const PACK = { archivePath: "/tmp/newpkg-1.0.0.zip", sha256: "ab".repeat(32), signature: null, keyId: null, name: "newpkg", version: "1.0.0", sizeBytes: 2048 };
const BUCKET = { id: "st-1", type: "S3", name: "Releases", endpointUrl: null, bucket: "releases", region: null, pathPrefix: null, publicUrlBase: null, providerUsername: null, createdAt: null, updatedAt: null };

describe("the Publish dialog", () => {
  let bridge: FakeBridge;
  let container: HTMLDivElement;
  let root: Root;
  let storage: unknown[] | { failure: unknown };
  let manifest: string;
  let packed: string | Promise<string>;

  beforeEach(() => {
    storage = [];
    manifest = ok(MANIFEST);
    packed = ok(PACK);
    bridge = installFakeBridge((m) => {
      if (m.cmd === "plugin:dialog|open") return ok("/work/newpkg");
      if (m.cmd === "quarn_read_package_manifest") return manifest;
      if (m.cmd === "quarn_pack_package") return packed;
      if (m.cmd === "list_storage") return Array.isArray(storage) ? ok(storage) : err(storage.failure);
      return ok(null);
    });
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    bridge.uninstall();
    useScope.setState({ scope: PERSONAL, organizations: [] });
  });

  const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 20)));
  const button = (text: string) => [...document.querySelectorAll<HTMLButtonElement>("[role=dialog] button")].find((b) => b.textContent === text);
  const dialog = () => document.querySelector("[data-testid=publish]")?.textContent ?? "";
  const show = (path: string | null) => act(async () => root.render(<PublishDialog path={path} onClose={() => {}} />));
  const chooseAndPack = async () => {
    await act(async () => button("Choose folder…")?.click());
    await settle();
    await act(async () => button("Pack")?.click());
    await settle();
  };

  it("starts clean when opened again: no earlier folder, archive or Publish", async () => {
    storage = [BUCKET];
    await show("");
    await settle();
    await chooseAndPack();
    expect(dialog()).toContain("/work/newpkg");
    expect(dialog()).toContain("SHA-256");
    expect(button("Publish")?.disabled).toBe(false);

    await show(null);
    await show("");
    await settle();
    expect(dialog()).toContain("No folder chosen");
    expect(dialog()).not.toContain("SHA-256");
    expect(dialog()).not.toContain(PACK.sha256);
    expect(button("Publish")).toBeUndefined();
  });

  it("names whose storage it asked for, and offers no Publish without one", async () => {
    await show("");
    await settle();
    await chooseAndPack();
    expect(bridge.messages.find((m) => m.cmd === "list_storage")?.args).toEqual({ organization: null });
    expect(dialog()).toContain("Your account has no storage yet. Add one on the Vostrelle website, then try again.");
    expect(button("Publish")?.disabled).toBe(true);
    await show(null);

    useScope.setState({ scope: { kind: "organization", slug: "acme" }, organizations: [ACME] });
    await show("");
    await settle();
    await chooseAndPack();
    expect(bridge.messages.filter((m) => m.cmd === "list_storage").at(-1)?.args).toEqual({ organization: "acme" });
    expect(dialog()).toContain("The organization Acme has no storage yet. Add one on the Vostrelle website, then try again.");
    expect(dialog()).not.toContain("Your account");
    expect(button("Publish")?.disabled).toBe(true);
  });

  const ACME = { name: "Acme", slug: "acme", description: null, avatarUrl: null, memberCount: 2, isPersonal: false, role: "admin", createdAt: null, updatedAt: null };
  // The manifest reader's message: where, the line with a caret under the place, then what is wrong.
  const PARSE_ERROR = {
    code: "validation_error",
    message: "Failed to parse quarn.toml: TOML parse error at line 3, column 11\n  |\n3 | version = 1.0.0\n  |           ^\ninvalid float literal\n",
  };
  // The archive folder's failure names the operation and the path, without its cause.
  const WRITE_ERROR = { code: "package_error", message: "Failed to pack package: failed to create archive /home/ada/.vostrelle/archives/ada-newpkg-1.0.0.zip" };

  it.each([
    // Packing reads the manifest too, and fails as the reading does: nothing read is shown.
    ["the manifest no longer parses", () => (manifest = packed = err(PARSE_ERROR)), PARSE_ERROR.message, false],
    // The manifest read well: its line stays above the message.
    ["the archive cannot be written", () => (packed = err(WRITE_ERROR)), WRITE_ERROR.message, true],
  ])("packed again after %s, offers no Publish of the earlier archive until a pack succeeds", async (_, breakIt, why, manifestShown) => {
    storage = [BUCKET];
    await show("");
    await settle();
    await chooseAndPack();
    expect(button("Publish")?.disabled).toBe(false);

    breakIt();
    await act(async () => button("Pack again")?.click());
    await settle();
    expect(document.querySelector("[data-testid=publish] [role=alert]")?.textContent).toBe(why);
    expect(dialog()).not.toContain(PACK.sha256);
    expect(dialog().includes("ada/newpkg version 1.0.0")).toBe(manifestShown);
    expect(button("Publish")).toBeUndefined();
    expect(button("Pack again")).toBeUndefined();
    expect(bridge.messages.filter((m) => /^(upload_to_|creator_create_package|creator_register_version)/.test(String(m.cmd)))).toEqual([]);

    // Mended, the folder packs again and Publish comes back with what that pack read.
    manifest = ok({ ...MANIFEST, version: "1.0.1" });
    packed = ok({ ...PACK, version: "1.0.1", sha256: "cd".repeat(32) });
    await act(async () => button("Pack")?.click());
    await settle();
    expect(dialog()).toContain("ada/newpkg version 1.0.1");
    expect(dialog()).toContain("cd".repeat(32));
    expect(button("Publish")?.disabled).toBe(false);
  });

  it("keeps its content while it packs again, without a Publish of the earlier archive meanwhile", async () => {
    storage = [BUCKET];
    await show("");
    await settle();
    await chooseAndPack();
    const before = dialog();
    let answer: (reply: string) => void = () => {};
    packed = new Promise<string>((resolve) => (answer = resolve));
    await act(async () => button("Pack again")?.click());
    await settle();
    expect(document.querySelector("[data-testid=publish]")?.getAttribute("data-phase")).toBe("packing");
    expect(dialog()).toBe(before.replace("Pack again", "Packing…"));
    expect(button("Publish")?.disabled).toBe(true);
    expect(button("Packing…")?.disabled).toBe(true);

    await act(async () => answer(ok({ ...PACK, sha256: "ef".repeat(32) })));
    await settle();
    expect(dialog()).toContain("ef".repeat(32));
    expect(button("Publish")?.disabled).toBe(false);
  });

  it("shows a parse error's lines and caret as written", async () => {
    manifest = err(PARSE_ERROR);
    await show("/work/newpkg");
    await settle();
    const shown = document.querySelector("[data-testid=publish] pre[role=alert]");
    expect(shown?.textContent).toBe(PARSE_ERROR.message);
    expect(shown?.className).toMatch(/whitespace-pre\b/);
    expect(shown?.className).toContain("font-mono");
    expect(shown?.className).toContain("overflow-auto");
  });

  it("asks for the storage again when there was none, as after a failed listing", async () => {
    useScope.setState({ scope: { kind: "organization", slug: "acme" }, organizations: [ACME] });
    await show("");
    await settle();
    await chooseAndPack();
    expect(dialog()).toContain("The organization Acme has no storage yet. Add one on the Vostrelle website, then try again.");
    expect(button("Publish")?.disabled).toBe(true);

    storage = [BUCKET];
    await act(async () => button("Try again")?.click());
    await settle();
    expect(bridge.messages.filter((m) => m.cmd === "list_storage")).toHaveLength(2);
    expect(dialog()).not.toContain("has no storage yet");
    expect(button("Try again")).toBeUndefined();
    expect(button("Publish")?.disabled).toBe(false);
  });

  it("says in a sentence why the storage listing failed, with the status, labels only what is shown, and tries again", async () => {
    useScope.setState({ scope: { kind: "organization", slug: "acme" }, organizations: [ACME] });
    storage = { failure: { code: "api_error", message: '{"error":"storage backend down"}', status: 500 } };
    await show("");
    await settle();
    await chooseAndPack();
    const failure = document.querySelector("[data-testid=publish] [role=alert]");
    expect(failure?.textContent).toContain("Could not list the organization Acme's storage (HTTP 500): Storage backend down.");
    expect(dialog()).not.toContain("{");
    expect(dialog()).not.toContain("Upload to");
    expect(document.querySelector("label[for=publish-storage]")).toBeNull();
    expect(button("Publish")?.disabled).toBe(true);

    storage = [BUCKET];
    await act(async () => button("Try again")?.click());
    await settle();
    expect(bridge.messages.filter((m) => m.cmd === "list_storage")).toHaveLength(2);
    expect(dialog()).not.toContain("Could not list");
    expect(document.querySelector<HTMLSelectElement>("#publish-storage")?.labels?.[0]?.textContent).toBe("Upload to");
    expect(button("Publish")?.disabled).toBe(false);
  });

  it.each([
    [null, "Your account has no storage yet. Add one on the Vostrelle website, then try again.", "Could not list your storage"],
    [{ slug: "acme", name: "Acme" }, "The organization Acme has no storage yet. Add one on the Vostrelle website, then try again.", "Could not list the organization Acme's storage"],
    [{ slug: "acme", name: null }, "The organization acme has no storage yet. Add one on the Vostrelle website, then try again.", "Could not list the organization acme's storage"],
  ])("storage of %j reads as its owner's", (owner, noStorage, listFailed) => {
    expect(storageOwner(owner)).toMatchObject({ noStorage, listFailed });
  });
});
