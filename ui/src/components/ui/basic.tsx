import type { ButtonHTMLAttributes } from "react";

// The two controls the sign-in screen and the status line show: kept apart from
// the rest of the set so that a window showing only those never loads the
// dialog and menu primitives.

export const FOCUS = "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-indigo-400";

type Variant = "primary" | "secondary" | "ghost" | "danger";
const VARIANTS: Record<Variant, string> = {
  primary: "bg-indigo-600 text-white hover:bg-indigo-500 disabled:bg-indigo-600/40",
  secondary: "bg-white/10 text-zinc-100 hover:bg-white/15 disabled:text-zinc-400",
  ghost: "text-zinc-300 hover:bg-white/10 disabled:text-zinc-600",
  danger: "bg-rose-600 text-white hover:bg-rose-500 disabled:bg-rose-600/40",
};

export function Button({ variant = "secondary", className = "", ...props }: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant }) {
  return (
    <button
      type="button"
      className={`inline-flex items-center justify-center gap-1.5 rounded-md px-3 py-1.5 text-xs font-medium transition-colors disabled:cursor-not-allowed ${FOCUS} ${VARIANTS[variant]} ${className}`}
      {...props}
    />
  );
}

export function Spinner({ label }: { label?: string }) {
  return (
    <span role={label ? "status" : undefined} className="inline-flex items-center gap-2">
      <span aria-hidden="true" className="inline-block h-3 w-3 animate-spin rounded-full border-2 border-zinc-500 border-t-indigo-400" />
      {label ? <span>{label}</span> : null}
    </span>
  );
}

