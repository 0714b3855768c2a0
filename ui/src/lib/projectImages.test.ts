import { afterEach, describe, expect, it } from "vitest";
import { dispatchEvent } from "./bridge";
import { contentTypeOf, cropImageFile, fileNameOf, forgetImages, imageDataUrl, pickImageFile, uploadImage } from "./projectImages";
import { err, installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";

const settle = () => new Promise((done) => setTimeout(done, 0));
let bridge: FakeBridge | null = null;
afterEach(() => {
  bridge?.uninstall();
  forgetImages();
});

/** The request identifier of the n-th cropper_open the page sent. */
function openedId(n = 0): string {
  const opens = bridge?.messages.filter((m) => m.cmd === "cropper_open") ?? [];
  return (opens[n]?.args as { requestId: string }).requestId;
}

describe("picking and cropping a project image", () => {
  it.each([
    ["/home/ada/Pictures/Shot.PNG", "Shot.PNG", "image/png"],
    ["C:\\pics\\a.b.webp", "a.b.webp", "image/webp"],
    ["/pics/photo.jpeg", "photo.jpeg", "image/jpeg"],
    ["/pics/noext", "noext", "image/jpeg"],
  ])("%s is named %s and encoded as %s", (path, name, type) => {
    expect(fileNameOf(path)).toBe(name);
    expect(contentTypeOf(name)).toBe(type);
  });

  it("asks the dialog for one image file and reads a cancel as none", async () => {
    bridge = installFakeBridge(() => ok("/pics/a.png"));
    expect(await pickImageFile("Choose a banner")).toBe("/pics/a.png");
    expect(bridge.messages[0]).toEqual({
      kind: "invoke",
      cmd: "plugin:dialog|open",
      args: { options: { title: "Choose a banner", multiple: false, directory: false, filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "webp"] }] } },
    });
    bridge.respond(() => ok(null));
    expect(await pickImageFile("Choose a banner")).toBeNull();
  });

  it("opens the cropper with the kind's aspect and takes only its own answer", async () => {
    bridge = installFakeBridge();
    const crop = cropImageFile("/pics/wide.png", "splash");
    await settle();
    expect(bridge.messages[0]?.args).toMatchObject({ filePath: "/pics/wide.png", fileName: "wide.png", aspect: 16 / 9 });
    dispatchEvent("cropper-result-event", { requestId: "someone-else", base64: "QQ==", fileName: "x.png" });
    dispatchEvent("cropper-result-event", { requestId: openedId(), base64: "AAAA", fileName: "wide.png" });
    expect(await crop).toEqual({ base64: "AAAA", fileName: "wide.png", dataUrl: "data:image/png;base64,AAAA" });
  });

  it("a cancel answers null; a failure rejects with the cropper's message", async () => {
    bridge = installFakeBridge();
    const cancelled = cropImageFile("/pics/a.png", "banner");
    await settle();
    dispatchEvent("cropper-result-event", { requestId: openedId(0), base64: null, fileName: null });
    expect(await cancelled).toBeNull();

    const failed = cropImageFile("/pics/a.png", "banner");
    await settle();
    dispatchEvent("cropper-error-event", { requestId: openedId(1), message: "Failed to load image" });
    dispatchEvent("cropper-result-event", { requestId: openedId(1), base64: null, fileName: null });
    await expect(failed).rejects.toThrow("Failed to load image");
  });

  it("a newer crop ends the wait of the one it replaced, which the cropper never answers", async () => {
    bridge = installFakeBridge();
    const first = cropImageFile("/pics/a.png", "banner");
    const second = cropImageFile("/pics/b.png", "banner");
    expect(await first).toBeNull();
    await settle();
    dispatchEvent("cropper-result-event", { requestId: openedId(1), base64: "AAAA", fileName: "b.png" });
    expect((await second)?.fileName).toBe("b.png");
  });

  it("a refused cropper_open rejects and stops listening", async () => {
    bridge = installFakeBridge(() => err({ code: "validation_error", message: "Image file not found" }));
    await expect(cropImageFile("/gone.png", "banner")).rejects.toMatchObject({ message: "Image file not found" });
  });
});

describe("project images as data URLs", () => {
  it("fetches each image once, retries after a failure, and knows an uploaded crop without a download", async () => {
    let answers = [err({ code: "network_error", message: "offline" }), ok("data:image/png;base64,BBBB")];
    bridge = installFakeBridge((m) => (m.cmd === "project_upload_splash_bytes" ? ok("https://cdn/splashes/u1/s.png") : answers.shift()));
    await expect(imageDataUrl("banner", "https://cdn/banners/u1/a.png")).rejects.toMatchObject({ message: "offline" });
    expect(await imageDataUrl("banner", "https://cdn/banners/u1/a.png")).toBe("data:image/png;base64,BBBB");
    expect(await imageDataUrl("banner", "https://cdn/banners/u1/a.png")).toBe("data:image/png;base64,BBBB");
    expect(bridge.messages.map((m) => [m.cmd, m.args])).toEqual([
      ["get_banner_download_url", { bannerUrl: "https://cdn/banners/u1/a.png" }],
      ["get_banner_download_url", { bannerUrl: "https://cdn/banners/u1/a.png" }],
    ]);

    answers = [];
    const url = await uploadImage("splash", { base64: "CCCC", fileName: "s.png", dataUrl: "data:image/png;base64,CCCC" });
    expect(url).toBe("https://cdn/splashes/u1/s.png");
    expect(bridge.messages[2]).toMatchObject({ cmd: "project_upload_splash_bytes", args: { fileName: "s.png", base64Bytes: "CCCC" } });
    expect(await imageDataUrl("splash", url)).toBe("data:image/png;base64,CCCC");
    expect(bridge.messages).toHaveLength(3);
  });
});
