// The cropper's arithmetic and its canvas work: which part of the image a framing selects, and
// that part encoded as the file's own format.

export const DEFAULT_ASPECT = 5;
export const MIN_ZOOM = 1;
export const MAX_ZOOM = 4;
export const ZOOM_STEP = 0.05;

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

/** A rectangle in image pixels. */
export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * The width-over-height ratio to crop to: the requested one when it is a usable ratio, else 5.
 * A negative or non-finite ratio would frame nothing, so it counts as none.
 */
export function aspectOf(requested: number | null | undefined): number {
  return typeof requested === "number" && Number.isFinite(requested) && requested > 0 ? requested : DEFAULT_ASPECT;
}

/** The zoom on the slider's grid, between 1 and 4. */
export function clampZoom(zoom: number): number {
  if (!Number.isFinite(zoom)) return MIN_ZOOM;
  const stepped = Math.round(zoom / ZOOM_STEP) * ZOOM_STEP;
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, Number(stepped.toFixed(2))));
}

// The region's size: at zoom 1 the largest rectangle of the ratio inside the image.
function regionSize(image: Size, aspect: number, zoom: number): Size {
  const wide = image.width / image.height > aspect;
  const width = wide ? image.height * aspect : image.width;
  const height = wide ? image.height : image.width / aspect;
  return { width: width / zoom, height: height / zoom };
}

/**
 * Keeps the region inside the image: `position` is how far the image is moved from centred
 * under the region, in image pixels (moving the image right shows more of its left side).
 */
export function clampPosition(image: Size, aspect: number, zoom: number, position: Point): Point {
  const size = regionSize(image, aspect, zoom);
  const maxX = (image.width - size.width) / 2;
  const maxY = (image.height - size.height) / 2;
  const clamp = (v: number, max: number) => (max <= 0 ? 0 : Math.min(max, Math.max(-max, v)));
  return { x: clamp(position.x, maxX), y: clamp(position.y, maxY) };
}

/** The part of the image that a framing selects, in image pixels. */
export function regionFor(image: Size, aspect: number, zoom: number, position: Point): Region {
  const size = regionSize(image, aspect, zoom);
  const p = clampPosition(image, aspect, zoom, position);
  return {
    x: (image.width - size.width) / 2 - p.x,
    y: (image.height - size.height) / 2 - p.y,
    width: size.width,
    height: size.height,
  };
}

export type ImageType = "image/png" | "image/webp" | "image/jpeg";

/** The encoding for a file name: by the extension after its last ".", in any case; JPEG otherwise. */
export function encodingFor(fileName: string): ImageType {
  const dot = fileName.lastIndexOf(".");
  const extension = dot < 0 ? "" : fileName.slice(dot + 1).toLowerCase();
  if (extension === "png") return "image/png";
  if (extension === "webp") return "image/webp";
  return "image/jpeg";
}

const EXTENSIONS: Record<string, string> = { "image/png": "png", "image/webp": "webp", "image/jpeg": "jpg" };

/**
 * The name to send with bytes of `type`: the file's own name, unless the browser encoded another
 * format than the name promises (a browser without a WebP encoder answers PNG), in which case
 * the extension follows the bytes, so the upload decodes them as what they are.
 */
export function nameForEncoding(fileName: string, type: string): string {
  if (encodingFor(fileName) === type) return fileName;
  const extension = EXTENSIONS[type];
  if (!extension) return fileName;
  const dot = fileName.lastIndexOf(".");
  return `${dot < 0 ? fileName : fileName.slice(0, dot)}.${extension}`;
}

export const JPEG_QUALITY = 0.92;

function loadImage(source: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("Failed to load image into canvas"));
    image.src = source;
  });
}

/** Draws the region of the image onto a canvas of its size and encodes it by the file name. */
export async function cropImage(source: string, region: Region, fileName: string): Promise<{ base64: string; fileName: string }> {
  const image = await loadImage(source);
  const x = Math.round(region.x);
  const y = Math.round(region.y);
  const width = Math.max(1, Math.round(region.width));
  const height = Math.max(1, Math.round(region.height));
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("Canvas 2D context unavailable");
  context.drawImage(image, x, y, width, height, 0, 0, width, height);
  const wanted = encodingFor(fileName);
  const url = canvas.toDataURL(wanted, JPEG_QUALITY);
  const comma = url.indexOf(",");
  const base64 = comma < 0 ? "" : url.slice(comma + 1);
  if (base64 === "") throw new Error("Failed to crop image");
  const type = url.slice("data:".length, url.indexOf(";") < 0 ? comma : url.indexOf(";"));
  return { base64, fileName: nameForEncoding(fileName, type) };
}
