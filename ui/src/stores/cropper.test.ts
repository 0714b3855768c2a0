import { describe, expect, it, vi } from "vitest";
import type { CropperOpenEvent } from "../bindings";
import { createCropperStore, startCropper, type CropperBackend } from "./cropper";
import { CLOSE_REQUESTED_EVENT } from "../lib/bridge";

type Sent = [string, unknown];

function fakeBackend(read: (path: string) => Promise<string> = async () => "data:image/png;base64,AAAA") {
  const sent: Sent[] = [];
  const backend: CropperBackend = {
    readImage: vi.fn(read),
    close: vi.fn(async () => {
      sent.push(["cropper_close", null]);
    }),
    answer: vi.fn(async (event, payload) => {
      sent.push([event, payload]);
    }),
    crop: vi.fn(async (_source, region, fileName) => ({ base64: `${region.width}x${region.height}`, fileName })),
  };
  return { backend, sent };
}

const request = (requestId: string, aspect = 2, fileName = "shot.png"): CropperOpenEvent => ({ requestId, filePath: `/pics/${fileName}`, fileName, aspect });
const settle = () => new Promise((done) => setTimeout(done, 0));

describe("the cropper's requests", () => {
  it("loads the image, frames it and answers with the crop, then closes", async () => {
    const { backend, sent } = fakeBackend();
    const store = createCropperStore(backend);
    const opening = store.getState().open(request("r1", 0));
    expect(store.getState()).toMatchObject({ loading: true, aspect: 5, zoom: 1, region: null });
    await opening;
    expect(backend.readImage).toHaveBeenCalledWith("/pics/shot.png");
    store.getState().imageLoaded({ width: 1000, height: 1000 });
    expect(store.getState().region).toEqual({ x: 0, y: 400, width: 1000, height: 200 });
    await store.getState().save();
    expect(sent).toEqual([
      ["cropper-result-event", { requestId: "r1", base64: "1000x200", fileName: "shot.png" }],
      ["cropper_close", null],
    ]);
    expect(store.getState()).toMatchObject({ requestId: null, image: null, saving: false });
  });

  it("answers a failed read with the error, then the empty result, and closes", async () => {
    for (const [failure, message] of [
      ["Image path not authorized for reading", "Image path not authorized for reading"],
      [{ code: "validation_error", message: "File not found" }, "Failed to load image"],
    ] as const) {
      const { backend, sent } = fakeBackend(() => Promise.reject(failure));
      const store = createCropperStore(backend);
      await store.getState().open(request("r1"));
      await settle();
      expect(sent.filter(([e]) => e !== "cropper_close")).toEqual([
        ["cropper-error-event", { requestId: "r1", message }],
        ["cropper-result-event", { requestId: "r1", base64: null, fileName: null }],
      ]);
      expect(backend.close).toHaveBeenCalledTimes(1);
      expect(store.getState()).toMatchObject({ loading: false, image: null, requestId: null });
    }
  });

  it("answers a crop failure with its message, or a fallback when it has none", async () => {
    for (const [thrown, message] of [
      [new Error("Canvas 2D context unavailable"), "Canvas 2D context unavailable"],
      [{}, "Failed to crop image"],
    ] as const) {
      const { backend, sent } = fakeBackend();
      backend.crop = vi.fn(() => Promise.reject(thrown));
      const store = createCropperStore(backend);
      await store.getState().open(request("r2"));
      store.getState().imageLoaded({ width: 400, height: 200 });
      await store.getState().save();
      await settle();
      expect(sent.filter(([e]) => e !== "cropper_close")).toEqual([
        ["cropper-error-event", { requestId: "r2", message }],
        ["cropper-result-event", { requestId: "r2", base64: null, fileName: null }],
      ]);
    }
  });

  it("closing the window answers a pending request once with no image and no error", async () => {
    const { backend, sent } = fakeBackend();
    const store = createCropperStore(backend);
    const stop = startCropper(store);
    window.__VO_DISPATCH_EVENT__!("cropper-open-event", request("r1"));
    await settle();
    window.__VO_DISPATCH_EVENT__!(CLOSE_REQUESTED_EVENT, null);
    window.__VO_DISPATCH_EVENT__!(CLOSE_REQUESTED_EVENT, null);
    await settle();
    stop();
    expect(sent).toEqual([["cropper-result-event", { requestId: "r1", base64: null, fileName: null }]]);
    expect(store.getState().image).toBeNull();
  });

  it("a second request replaces the first, whose late read is dropped and which gets no answer", async () => {
    let finishFirst: (url: string) => void = () => {};
    const { backend, sent } = fakeBackend();
    backend.readImage = vi
      .fn<(path: string) => Promise<string>>()
      .mockImplementationOnce(() => new Promise((done) => (finishFirst = done)))
      .mockImplementationOnce(async () => "data:image/png;base64,BBBB");
    const store = createCropperStore(backend);
    const first = store.getState().open(request("r1"));
    await store.getState().open(request("r2", 3, "two.jpg"));
    finishFirst("data:image/png;base64,AAAA");
    await first;
    expect(store.getState()).toMatchObject({ requestId: "r2", image: "data:image/png;base64,BBBB", aspect: 3, fileName: "two.jpg" });
    store.getState().cancel();
    expect(sent).toEqual([
      ["cropper-result-event", { requestId: "r2", base64: null, fileName: null }],
      ["cropper_close", null],
    ]);
  });

  it("zoom and moves reframe within the image; nothing is saved without an image or while saving", async () => {
    const { backend, sent } = fakeBackend();
    const store = createCropperStore(backend);
    await store.getState().save();
    expect(backend.crop).not.toHaveBeenCalled();
    await store.getState().open(request("r1", 2));
    store.getState().imageLoaded({ width: 1000, height: 500 });
    store.getState().setZoom(2);
    store.getState().moveBy(1000, -1000);
    expect(store.getState().region).toEqual({ x: 0, y: 250, width: 500, height: 250 });
    let finish: () => void = () => {};
    backend.crop = vi.fn(() => new Promise<{ base64: string; fileName: string }>((done) => (finish = () => done({ base64: "x", fileName: "shot.png" }))));
    const saving = store.getState().save();
    expect(store.getState().saving).toBe(true);
    await store.getState().save();
    store.getState().cancel();
    expect(backend.crop).toHaveBeenCalledTimes(1);
    expect(sent).toEqual([]);
    finish();
    await saving;
    expect(sent[0]).toEqual(["cropper-result-event", { requestId: "r1", base64: "x", fileName: "shot.png" }]);
  });
});
