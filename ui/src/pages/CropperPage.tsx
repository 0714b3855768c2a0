import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type WheelEvent } from "react";
import { Button, Spinner } from "../components/ui/basic";
import { MAX_ZOOM, MIN_ZOOM, ZOOM_STEP, type Size } from "../lib/crop";
import { IMAGE_ASPECT } from "../lib/projectImages";
import { useCropper, type CropperStore } from "../stores/cropper";

// Space kept around the frame, so the user sees what lies outside the region.
const MARGIN = 32;
// How far one arrow key press moves the image, in screen pixels.
const KEY_STEP = 10;

function useAreaSize(ref: React.RefObject<HTMLElement | null>): Size {
  const [size, setSize] = useState<Size>({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measure = () => setSize({ width: element.clientWidth, height: element.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

function Framing({ store }: { store: CropperStore }) {
  const image = store((s) => s.image)!;
  const imageSize = store((s) => s.imageSize);
  const region = store((s) => s.region);
  const aspect = store((s) => s.aspect);
  const saving = store((s) => s.saving);
  const area = useRef<HTMLDivElement>(null);
  const size = useAreaSize(area);
  const drag = useRef<{ x: number; y: number } | null>(null);

  const frameWidth = Math.max(0, Math.min(size.width - 2 * MARGIN, (size.height - 2 * MARGIN) * aspect));
  const frameHeight = frameWidth / aspect;
  const frameLeft = (size.width - frameWidth) / 2;
  const frameTop = (size.height - frameHeight) / 2;
  // Screen pixels per image pixel: the region fills the frame.
  const scale = region && region.width > 0 ? frameWidth / region.width : 0;

  const moveByScreen = (dx: number, dy: number) => {
    if (scale > 0) store.getState().moveBy(dx / scale, dy / scale);
  };
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (saving) return;
    drag.current = { x: e.clientX, y: e.clientY };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    moveByScreen(e.clientX - drag.current.x, e.clientY - drag.current.y);
    drag.current = { x: e.clientX, y: e.clientY };
  };
  const onPointerUp = () => {
    drag.current = null;
  };
  const onWheel = (e: WheelEvent<HTMLDivElement>) => {
    if (saving) return;
    const state = store.getState();
    state.setZoom(state.zoom + (e.deltaY < 0 ? 2 : -2) * ZOOM_STEP);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const moves: Record<string, [number, number]> = { ArrowLeft: [KEY_STEP, 0], ArrowRight: [-KEY_STEP, 0], ArrowUp: [0, KEY_STEP], ArrowDown: [0, -KEY_STEP] };
    const move = moves[e.key];
    if (!move || saving) return;
    e.preventDefault();
    moveByScreen(move[0], move[1]);
  };

  return (
    <div
      ref={area}
      data-testid="crop-area"
      className="relative flex-1 cursor-move touch-none overflow-hidden bg-zinc-950 select-none"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onWheel={onWheel}
    >
      <img
        src={image}
        alt=""
        draggable={false}
        onLoad={(e) => store.getState().imageLoaded({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
        className="pointer-events-none absolute max-w-none origin-top-left"
        style={
          region && imageSize && scale > 0
            ? { left: frameLeft - region.x * scale, top: frameTop - region.y * scale, width: imageSize.width * scale, height: imageSize.height * scale }
            : { visibility: "hidden" }
        }
      />
      {region && scale > 0 ? (
        <div
          role="img"
          tabIndex={0}
          aria-label="Crop region. Drag or use the arrow keys to move the image."
          data-testid="crop-frame"
          onKeyDown={onKeyDown}
          className="absolute border border-white/80 shadow-[0_0_0_9999px_rgba(9,9,11,0.65)] focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-indigo-400"
          style={{ left: frameLeft, top: frameTop, width: frameWidth, height: frameHeight }}
        >
          {/* Rule-of-thirds grid */}
          <div aria-hidden="true" className="absolute inset-y-0 left-1/3 w-px bg-white/30" />
          <div aria-hidden="true" className="absolute inset-y-0 left-2/3 w-px bg-white/30" />
          <div aria-hidden="true" className="absolute inset-x-0 top-1/3 h-px bg-white/30" />
          <div aria-hidden="true" className="absolute inset-x-0 top-2/3 h-px bg-white/30" />
        </div>
      ) : null}
    </div>
  );
}

/** What a crop is for, by the ratio it was asked at: the project's banner (5:1) or its splash (16:9). */
export function cropTarget(aspect: number): "banner" | "splash" | "image" {
  const near = (ratio: number) => Math.abs(aspect - ratio) < 0.01;
  if (near(IMAGE_ASPECT.banner)) return "banner";
  if (near(IMAGE_ASPECT.splash)) return "splash";
  return "image";
}

export function CropperPage({ store = useCropper }: { store?: CropperStore }) {
  const image = store((s) => s.image);
  const target = cropTarget(store((s) => s.aspect));
  const loading = store((s) => s.loading);
  const saving = store((s) => s.saving);
  const region = store((s) => s.region);
  const zoom = store((s) => s.zoom);
  const fileName = store((s) => s.fileName);

  // Escape cancels, as the Cancel button does.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape" && !store.getState().saving && store.getState().requestId !== null) store.getState().cancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [store]);

  return (
    <div data-page="cropper" className="flex h-full flex-col bg-zinc-900 text-zinc-100">
      <header className="flex h-10 shrink-0 items-center justify-between gap-4 border-b border-white/10 px-4">
        <h1 className="truncate text-sm font-semibold" data-testid="cropper-title">
          {image && fileName ? `Crop ${target}: ${fileName}` : `Crop ${target}`}
        </h1>
        {image ? <p className="shrink-0 text-xs text-zinc-400">Drag to move · scroll to zoom</p> : null}
      </header>
      <main className="flex min-h-0 flex-1 flex-col">
        {loading ? (
          <div className="flex flex-1 items-center justify-center text-sm text-zinc-400">
            <Spinner label="Loading image…" />
          </div>
        ) : image ? (
          <Framing store={store} />
        ) : (
          <div className="flex flex-1 items-center justify-center text-sm text-zinc-400">Waiting for image…</div>
        )}
      </main>
      <footer className="flex shrink-0 items-center gap-3 border-t border-white/10 px-4 py-3">
        <label htmlFor="cropper-zoom" className="text-xs text-zinc-300">
          Zoom
        </label>
        <input
          id="cropper-zoom"
          type="range"
          min={MIN_ZOOM}
          max={MAX_ZOOM}
          step={ZOOM_STEP}
          value={zoom}
          disabled={!image || saving}
          onChange={(e) => store.getState().setZoom(Number(e.currentTarget.value))}
          className="min-w-0 flex-1 accent-indigo-500"
        />
        <span className="w-10 text-right text-xs tabular-nums text-zinc-400">{zoom.toFixed(2)}×</span>
        <Button data-testid="cropper-cancel" disabled={saving} onClick={() => store.getState().cancel()}>
          Cancel
        </Button>
        <Button variant="primary" data-testid="cropper-save" disabled={!image || !region || saving} onClick={() => void store.getState().save()}>
          {saving ? "Uploading…" : `Save ${target}`}
        </Button>
      </footer>
    </div>
  );
}
