import { describe, expect, it } from "vitest";
import { aspectOf, clampZoom, encodingFor, nameForEncoding, regionFor } from "./crop";

describe("crop arithmetic", () => {
  it.each([
    [0, 5],
    [-2, 5],
    [Number.NaN, 5],
    [null, 5],
    [2.5, 2.5],
  ])("aspect %s crops to %s", (requested, ratio) => {
    expect(aspectOf(requested)).toBe(ratio);
  });

  it("frames the largest region of the ratio at zoom 1, centred, and keeps it inside the image when moved", () => {
    const wide = { width: 4000, height: 1000 };
    expect(regionFor(wide, 2, 1, { x: 0, y: 0 })).toEqual({ x: 1000, y: 0, width: 2000, height: 1000 });
    // Moving the image right shows its left side, up to the edge and no further.
    expect(regionFor(wide, 2, 1, { x: 400, y: 50 })).toEqual({ x: 600, y: 0, width: 2000, height: 1000 });
    expect(regionFor(wide, 2, 1, { x: 5000, y: 0 })).toEqual({ x: 0, y: 0, width: 2000, height: 1000 });
    const tall = { width: 1000, height: 1000 };
    expect(regionFor(tall, 5, 1, { x: 0, y: 0 })).toEqual({ x: 0, y: 400, width: 1000, height: 200 });
    // Zoom 4 takes a quarter of the width, centred, and may then move sideways.
    expect(regionFor(tall, 5, 4, { x: -10_000, y: 0 })).toEqual({ x: 750, y: 475, width: 250, height: 50 });
  });

  it.each([
    [0.5, 1],
    [1.03, 1.05],
    [2.5, 2.5],
    [9, 4],
    [Number.NaN, 1],
  ])("zoom %s snaps to %s", (zoom, snapped) => {
    expect(clampZoom(zoom)).toBe(snapped);
  });

  it.each([
    ["banner.PNG", "image/png"],
    ["a.b.webp", "image/webp"],
    ["photo.JPG", "image/jpeg"],
    ["photo.jpeg", "image/jpeg"],
    ["no-dot", "image/jpeg"],
    ["trailing.", "image/jpeg"],
    ["png", "image/jpeg"],
  ])("%s is encoded as %s", (name, type) => {
    expect(encodingFor(name)).toBe(type);
  });

  it("names the result after the bytes when the browser encoded another format", () => {
    expect(nameForEncoding("shot.WebP", "image/webp")).toBe("shot.WebP");
    expect(nameForEncoding("shot.webp", "image/png")).toBe("shot.png");
    expect(nameForEncoding("no-dot", "image/jpeg")).toBe("no-dot");
    expect(nameForEncoding("no-dot", "image/png")).toBe("no-dot.png");
  });
});
