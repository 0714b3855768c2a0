// The picture drawn for an account or organization without one: a 40 × 40 pattern derived
// from its identifier, so the same identifier always looks the same.

export const AVATAR_SIZE = 40;
export const AVATAR_PALETTE = ["#6366f1", "#8b5cf6", "#ec4899", "#f59e0b", "#10b981"] as const;

export type AvatarKind = "account" | "organization";

/** 32-bit FNV-1a over the UTF-16 code units of the text. */
export function avatarHash(id: string): number {
  let h = 2166136261;
  for (let i = 0; i < id.length; i++) {
    h ^= id.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export interface AvatarCircle {
  shape: "circle";
  cx: number;
  cy: number;
  r: number;
  fill: string;
  opacity: number;
}

export interface AvatarSquare {
  shape: "square";
  x: number;
  y: number;
  size: number;
  fill: string;
  opacity: number;
  /** Degrees, about the centre of the picture. */
  rotation: number;
}

export interface AvatarDesign {
  background: string;
  shapes: [AvatarCircle, AvatarCircle | AvatarSquare];
  /** Accounts are clipped to a circle, organizations to a rounded square. */
  clip: "circle" | "rounded-square";
}

function colour(index: number): string {
  return AVATAR_PALETTE[index % AVATAR_PALETTE.length]!;
}

export function avatarDesign(id: string, kind: AvatarKind): AvatarDesign {
  const h = avatarHash(id);
  const x = 12 + ((h >>> 3) % 16);
  const y = 12 + ((h >>> 7) % 16);
  const first: AvatarCircle = { shape: "circle", cx: x, cy: y, r: 14, fill: colour((h >>> 5) % 5), opacity: 0.8 };
  const third = colour((h >>> 10) % 5);
  if (kind === "organization") {
    return {
      background: colour(h % 5),
      shapes: [first, { shape: "square", x: 4, y: 4, size: 32, fill: third, opacity: 0.55, rotation: h % 360 }],
      clip: "rounded-square",
    };
  }
  return {
    background: colour(h % 5),
    shapes: [first, { shape: "circle", cx: AVATAR_SIZE - x, cy: AVATAR_SIZE - y, r: 9, fill: third, opacity: 0.7 }],
    clip: "circle",
  };
}
