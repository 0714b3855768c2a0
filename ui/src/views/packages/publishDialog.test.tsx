import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, ok, type FakeBridge } from "../../test/fakeBridge";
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
  let storage: unknown[];

  beforeEach(() => {
    storage = [];
    bridge = installFakeBridge((m) => {
      if (m.cmd === "plugin:dialog|open") return ok("/work/newpkg");
      if (m.cmd === "quarn_read_package_manifest") return ok(MANIFEST);
      if (m.cmd === "quarn_pack_package") return ok(PACK);
      if (m.cmd === "list_storage") return ok(storage);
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

    useScope.setState({ scope: { kind: "organization", slug: "acme" }, organizations: [{ name: "Acme", slug: "acme", description: null, avatarUrl: null, memberCount: 2, isPersonal: false, role: "admin", createdAt: null, updatedAt: null }] });
    await show("");
    await settle();
    await chooseAndPack();
    expect(bridge.messages.filter((m) => m.cmd === "list_storage").at(-1)?.args).toEqual({ organization: "acme" });
    expect(dialog()).toContain("The organization Acme has no storage yet. Add one on the Vostrelle website, then try again.");
    expect(dialog()).not.toContain("Your account");
    expect(button("Publish")?.disabled).toBe(true);
  });

  it.each([
    [null, "Your account has no storage yet. Add one on the Vostrelle website, then try again.", "Could not list your storage"],
    [{ slug: "acme", name: "Acme" }, "The organization Acme has no storage yet. Add one on the Vostrelle website, then try again.", "Could not list the organization Acme's storage"],
    [{ slug: "acme", name: null }, "The organization acme has no storage yet. Add one on the Vostrelle website, then try again.", "Could not list the organization acme's storage"],
  ])("storage of %j reads as its owner's", (owner, noStorage, listFailed) => {
    expect(storageOwner(owner)).toMatchObject({ noStorage, listFailed });
  });
});
