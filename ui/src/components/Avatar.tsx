import * as AvatarPrimitive from "@radix-ui/react-avatar";
import { useId } from "react";
import { AVATAR_SIZE, avatarDesign, type AvatarKind } from "../lib/avatar";

// Organizations are drawn as rounded squares, accounts as circles, picture or not.
const ROUNDED_SQUARE_RADIUS = 8;

export function GeneratedAvatar({ id, kind, size = AVATAR_SIZE }: { id: string; kind: AvatarKind; size?: number }) {
  // React's ids hold characters that are awkward inside url(#…); keep only the safe ones.
  const clipId = `avatar-clip-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  const design = avatarDesign(id, kind);
  const [first, second] = design.shapes;
  const half = AVATAR_SIZE / 2;
  return (
    <svg width={size} height={size} viewBox={`0 0 ${AVATAR_SIZE} ${AVATAR_SIZE}`} aria-hidden="true" data-avatar-kind={kind}>
      <defs>
        <clipPath id={clipId}>
          {design.clip === "circle" ? (
            <circle cx={half} cy={half} r={half} />
          ) : (
            <rect width={AVATAR_SIZE} height={AVATAR_SIZE} rx={ROUNDED_SQUARE_RADIUS} />
          )}
        </clipPath>
      </defs>
      <g clipPath={`url(#${clipId})`}>
        <rect width={AVATAR_SIZE} height={AVATAR_SIZE} fill={design.background} />
        <circle cx={first.cx} cy={first.cy} r={first.r} fill={first.fill} opacity={first.opacity} />
        {second.shape === "circle" ? (
          <circle cx={second.cx} cy={second.cy} r={second.r} fill={second.fill} opacity={second.opacity} />
        ) : (
          <rect
            x={second.x}
            y={second.y}
            width={second.size}
            height={second.size}
            fill={second.fill}
            opacity={second.opacity}
            transform={`rotate(${second.rotation} ${half} ${half})`}
          />
        )}
      </g>
    </svg>
  );
}

/** The picture of an account or organization, or its generated pattern when it has none. */
export function Avatar({
  id,
  kind,
  pictureUrl,
  size = AVATAR_SIZE,
  alt = "",
}: {
  id: string;
  kind: AvatarKind;
  pictureUrl?: string | null;
  size?: number;
  alt?: string;
}) {
  const shape = kind === "organization" ? "rounded-md" : "rounded-full";
  return (
    <AvatarPrimitive.Root
      className={`inline-flex shrink-0 overflow-hidden ${shape}`}
      style={{ width: size, height: size }}
    >
      {pictureUrl ? <AvatarPrimitive.Image src={pictureUrl} alt={alt} className="h-full w-full object-cover" /> : null}
      <AvatarPrimitive.Fallback>
        <GeneratedAvatar id={id} kind={kind} size={size} />
      </AvatarPrimitive.Fallback>
    </AvatarPrimitive.Root>
  );
}
