import { useEffect, useState } from "react";
import { commands, events } from "../bindings";
import { invoke } from "./bridge";
import { reportError } from "./errors";

// A project's banner and splash: picked from disk, framed in the cropper window, uploaded when the
// project is saved, and shown as data URLs that the backend builds (the images themselves sit
// behind presigned addresses the page cannot fetch).

export type ImageKind = "banner" | "splash";

/** Width over height of the frame the cropper offers: the cards' 5:1 strip, and the 1280 × 720 splash. */
export const IMAGE_ASPECT: Record<ImageKind, number> = { banner: 5, splash: 16 / 9 };

/** The formats the upload accepts. */
export const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "webp"] as const;

/** The last component of a path, with either separator. */
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? "";
}

/** The type the cropper encodes a file name's crop as: PNG, WebP, otherwise JPEG. */
export function contentTypeOf(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  const extension = dot > 0 ? fileName.slice(dot + 1).toLowerCase() : "";
  if (extension === "png") return "image/png";
  if (extension === "webp") return "image/webp";
  return "image/jpeg";
}

/** Asks for one image file through the system's file dialog; null when the user cancels. */
export async function pickImageFile(title: string): Promise<string | null> {
  const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: { title, multiple: false, directory: false, filters: [{ name: "Images", extensions: [...IMAGE_EXTENSIONS] }] },
  });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return typeof picked === "string" && picked !== "" ? picked : null;
}

export interface CroppedImage {
  /** The crop's bytes as bare Base64, as the upload command takes them. */
  base64: string;
  fileName: string;
  dataUrl: string;
}

let pendingCrop: { requestId: string; settle: () => void } | null = null;

function newRequestId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `crop-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

/**
 * Opens the cropper window on a file and waits for its answer: the crop, or null when the user
 * cancels. A failure of the cropper rejects with its message. The cropper serves one request at
 * a time and never answers one that a newer request replaced, so starting a crop ends the wait of
 * the one before (as cancelled).
 */
export function cropImageFile(filePath: string, kind: ImageKind): Promise<CroppedImage | null> {
  pendingCrop?.settle();
  const requestId = newRequestId();
  return new Promise<CroppedImage | null>((resolve, reject) => {
    let failure: string | null = null;
    const stops = [
      events.listen("cropper-error-event", (e) => {
        if (e.payload.requestId === requestId) failure = e.payload.message;
      }),
      events.listen("cropper-result-event", (e) => {
        const { requestId: answered, base64, fileName } = e.payload;
        if (answered !== requestId) return;
        finish();
        if (failure !== null) reject(new Error(failure));
        else if (base64 && fileName) resolve({ base64, fileName, dataUrl: `data:${contentTypeOf(fileName)};base64,${base64}` });
        else resolve(null);
      }),
    ];
    const finish = () => {
      stops.forEach((stop) => stop());
      if (pendingCrop?.requestId === requestId) pendingCrop = null;
    };
    pendingCrop = {
      requestId,
      settle: () => {
        finish();
        resolve(null);
      },
    };
    commands.cropperOpen({ requestId, filePath, fileName: fileNameOf(filePath), aspect: IMAGE_ASPECT[kind] }).catch((error: unknown) => {
      finish();
      reject(error);
    });
  });
}

/** Uploads a crop and answers the public URL the project then keeps. */
export function uploadImage(kind: ImageKind, image: CroppedImage): Promise<string> {
  const args = { fileName: image.fileName, base64Bytes: image.base64 };
  const upload = kind === "banner" ? commands.projectUploadBannerBytes(args) : commands.projectUploadSplashBytes(args);
  return upload.then((url) => {
    // The page already holds these bytes: the card shows them without a download.
    rememberImage(kind, url, image.dataUrl);
    return url;
  });
}

const shown = new Map<string, Promise<string>>();

function rememberImage(kind: ImageKind, url: string, dataUrl: string): void {
  shown.set(`${kind} ${url}`, Promise.resolve(dataUrl));
}

/** A project image as a data URL, fetched once per URL for the page's life; a failure is retried on the next ask. */
export function imageDataUrl(kind: ImageKind, url: string): Promise<string> {
  const key = `${kind} ${url}`;
  let found = shown.get(key);
  if (!found) {
    found = kind === "banner" ? commands.getBannerDownloadUrl({ bannerUrl: url }) : commands.getSplashDownloadUrl({ splashUrl: url });
    found.catch(() => shown.delete(key));
    shown.set(key, found);
  }
  return found;
}

/** Forgets every image; a new sign-in may see other ones. */
export function forgetImages(): void {
  shown.clear();
}

/** The data URL of a project image, null while it loads, when there is none or when it cannot be had. */
export function useImageDataUrl(kind: ImageKind, url: string | null | undefined): string | null {
  const [state, setState] = useState<{ url: string; dataUrl: string } | null>(null);
  useEffect(() => {
    if (!url) return;
    let live = true;
    imageDataUrl(kind, url).then(
      (dataUrl) => {
        if (live) setState({ url, dataUrl });
      },
      // The card falls back to its placeholder; nothing the user has to act on.
      (error: unknown) => reportError(`Failed to load the project ${kind}`, error, { toast: false }),
    );
    return () => {
      live = false;
    };
  }, [kind, url]);
  return url && state?.url === url ? state.dataUrl : null;
}
