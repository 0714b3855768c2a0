import { create } from "zustand";
import { commands, type CropperErrorEvent, type CropperOpenEvent, type CropperResultEvent } from "../bindings";
import { CLOSE_REQUESTED_EVENT, emitTo, listen, type UnlistenFn } from "../lib/bridge";
import { aspectOf, clampPosition, clampZoom, cropImage, regionFor, type Point, type Region, type Size } from "../lib/crop";
import { errorMessage } from "../lib/errors";

// The cropper window's one request at a time: it loads the image the main window asked about,
// lets the user frame it and answers the main window with the cropped bytes, or with nothing.

/** What the cropper needs of the application; the tests hand it fakes. */
export interface CropperBackend {
  readImage(filePath: string): Promise<string>;
  close(): Promise<unknown>;
  answer<K extends "cropper-result-event" | "cropper-error-event">(
    event: K,
    payload: K extends "cropper-result-event" ? CropperResultEvent : CropperErrorEvent,
  ): Promise<void>;
  crop(source: string, region: Region, fileName: string): Promise<{ base64: string; fileName: string }>;
}

export const appBackend: CropperBackend = {
  readImage: (filePath) => commands.readImageAsDataUrl({ filePath }),
  close: () => commands.cropperClose(),
  // The answer is the main window's alone: it asked, and no other page should see the image.
  answer: (event, payload) => emitTo("main", event, payload),
  crop: cropImage,
};

export interface CropperState {
  requestId: string | null;
  image: string | null;
  imageSize: Size | null;
  fileName: string;
  aspect: number;
  zoom: number;
  position: Point;
  region: Region | null;
  loading: boolean;
  saving: boolean;
  open(request: CropperOpenEvent): Promise<void>;
  imageLoaded(size: Size): void;
  setZoom(zoom: number): void;
  moveBy(dx: number, dy: number): void;
  save(): Promise<void>;
  cancel(): void;
  closeRequested(): void;
  fail(message: string): void;
}

export type CropperStore = ReturnType<typeof createCropperStore>;

export function createCropperStore(backend: CropperBackend = appBackend) {
  // Each request's read is told apart from a later one's, even under the same identifier.
  let generation = 0;

  const report = (what: string) => (error: unknown) => console.error(`[${what}]`, error);

  return create<CropperState>()((set, get) => {
    const noImage = () => ({ image: null, imageSize: null, region: null, loading: false, saving: false });
    const answer = (payload: CropperResultEvent) => backend.answer("cropper-result-event", payload).catch(report("Failed to answer the crop request"));
    const close = () => {
      backend.close().catch(report("Failed to close the cropper"));
    };
    const reframe = (zoom: number, position: Point) => {
      const { imageSize, aspect } = get();
      if (!imageSize) return set({ zoom, position });
      const kept = clampPosition(imageSize, aspect, zoom, position);
      set({ zoom, position: kept, region: regionFor(imageSize, aspect, zoom, kept) });
    };

    return {
      requestId: null,
      image: null,
      imageSize: null,
      fileName: "",
      aspect: aspectOf(0),
      zoom: 1,
      position: { x: 0, y: 0 },
      region: null,
      loading: false,
      saving: false,

      async open(request) {
        const mine = ++generation;
        set({
          ...noImage(),
          requestId: request.requestId,
          fileName: request.fileName,
          aspect: aspectOf(request.aspect),
          zoom: 1,
          position: { x: 0, y: 0 },
          loading: true,
        });
        try {
          const image = await backend.readImage(request.filePath);
          if (mine !== generation) return;
          set({ image, loading: false });
        } catch (error) {
          if (mine !== generation) return;
          set({ loading: false });
          get().fail(typeof error === "string" ? error : "Failed to load image");
        }
      },

      imageLoaded(size) {
        if (!get().image || size.width <= 0 || size.height <= 0) return;
        set({ imageSize: size });
        reframe(get().zoom, get().position);
      },

      setZoom(zoom) {
        reframe(clampZoom(zoom), get().position);
      },

      moveBy(dx, dy) {
        const { position } = get();
        reframe(get().zoom, { x: position.x + dx, y: position.y + dy });
      },

      async save() {
        const { image, region, saving, fileName, requestId } = get();
        if (!image || !region || saving) return;
        set({ saving: true });
        const mine = generation;
        try {
          const cropped = await backend.crop(image, region, fileName);
          if (mine !== generation) return;
          await answer({ requestId: requestId ?? "", base64: cropped.base64, fileName: cropped.fileName });
          set({ requestId: null, ...noImage() });
          close();
        } catch (error) {
          if (mine !== generation) return;
          get().fail(errorMessage(error, "Failed to crop image") || "Failed to crop image");
        }
      },

      cancel() {
        if (get().saving) return;
        ++generation;
        void answer({ requestId: get().requestId ?? "", base64: null, fileName: null });
        set({ requestId: null, ...noImage() });
        close();
      },

      closeRequested() {
        const { requestId } = get();
        ++generation;
        if (requestId !== null) void answer({ requestId, base64: null, fileName: null });
        set({ requestId: null, ...noImage() });
      },

      fail(message) {
        const { requestId } = get();
        ++generation;
        if (requestId !== null) {
          const errorSent = backend.answer("cropper-error-event", { requestId, message }).catch(report("Failed to report the crop failure"));
          // The error first, then the empty result: the requester reads the reason before it stops waiting.
          void errorSent.then(() => answer({ requestId, base64: null, fileName: null }));
        }
        set({ requestId: null, ...noImage() });
        close();
      },
    };
  });
}

export const useCropper = createCropperStore();

/** Subscribes the cropper window to its requests; called once, as the page loads. */
export function startCropper(store: CropperStore = useCropper): UnlistenFn {
  const stops = [
    listen<CropperOpenEvent>("cropper-open-event", (e) => void store.getState().open(e.payload)),
    listen<null>(CLOSE_REQUESTED_EVENT, () => store.getState().closeRequested()),
  ];
  return () => stops.forEach((stop) => stop());
}
