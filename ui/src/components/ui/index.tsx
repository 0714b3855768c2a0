import * as DialogPrimitive from "@radix-ui/react-dialog";
import * as MenuPrimitive from "@radix-ui/react-dropdown-menu";
import * as SwitchPrimitive from "@radix-ui/react-switch";
import { useState, type ButtonHTMLAttributes, type ReactNode } from "react";
import { relativeTime } from "../../lib/relativeTime";
import type { ListStatus } from "../../stores/resource";

// The small set of controls every view is built from: one look, keyboard reachable, visible focus.

const FOCUS = "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-indigo-400";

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

export function ProgressBar({ percent, label }: { percent: number; label: string }) {
  const value = Math.max(0, Math.min(100, Math.floor(percent)));
  return (
    <div role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={value} className="h-1.5 w-full overflow-hidden rounded bg-white/10">
      <div className="h-full bg-indigo-400 transition-[width]" style={{ width: `${value}%` }} />
    </div>
  );
}

export function Switch({ checked, onChange, label, description, disabled }: { checked: boolean; onChange: () => void; label: string; description?: string; disabled?: boolean }) {
  const [id] = useState(() => `switch-${Math.random().toString(36).slice(2)}`);
  return (
    <div className="flex items-start justify-between gap-4 py-2">
      <div className="min-w-0">
        <label htmlFor={id} className="text-sm text-zinc-100">
          {label}
        </label>
        {description ? <p className="text-xs text-zinc-400">{description}</p> : null}
      </div>
      <SwitchPrimitive.Root
        id={id}
        checked={checked}
        disabled={disabled}
        onCheckedChange={onChange}
        className={`relative h-5 w-9 shrink-0 rounded-full bg-zinc-700 data-[state=checked]:bg-indigo-500 ${FOCUS}`}
      >
        <SwitchPrimitive.Thumb className="block h-4 w-4 translate-x-0.5 rounded-full bg-white transition-transform data-[state=checked]:translate-x-[18px]" />
      </SwitchPrimitive.Root>
    </div>
  );
}

export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  children,
  wide,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: string;
  children: ReactNode;
  wide?: boolean;
}) {
  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/60" />
        <DialogPrimitive.Content
          className={`fixed left-1/2 top-1/2 z-50 flex max-h-[90vh] w-[calc(100vw-2rem)] -translate-x-1/2 -translate-y-1/2 flex-col overflow-hidden rounded-lg border border-white/10 bg-zinc-900 shadow-xl ${wide ? "max-w-[480px]" : "max-w-[400px]"}`}
        >
          <div className="flex items-center justify-between border-b border-white/10 px-4 py-3">
            <DialogPrimitive.Title className="text-sm font-semibold">{title}</DialogPrimitive.Title>
            <DialogPrimitive.Close aria-label="Close" className={`rounded px-1.5 text-zinc-400 hover:bg-white/10 ${FOCUS}`}>
              ×
            </DialogPrimitive.Close>
          </div>
          {description ? <DialogPrimitive.Description className="px-4 pt-3 text-xs text-zinc-400">{description}</DialogPrimitive.Description> : <DialogPrimitive.Description className="sr-only">{title}</DialogPrimitive.Description>}
          <div className="min-h-0 flex-1 overflow-auto">{children}</div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

/** Asks once before a destructive action, naming its object; Escape cancels. */
export function Confirm({
  open,
  title,
  body,
  confirmLabel,
  onConfirm,
  onCancel,
}: {
  open: boolean;
  title: string;
  body?: ReactNode;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <DialogPrimitive.Root open={open} onOpenChange={(o) => (o ? undefined : onCancel())}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/60" />
        <DialogPrimitive.Content role="alertdialog" className="fixed left-1/2 top-1/2 z-50 w-[calc(100vw-3rem)] max-w-[360px] -translate-x-1/2 -translate-y-1/2 rounded-lg border border-white/10 bg-zinc-900 p-4 shadow-xl">
          <DialogPrimitive.Title className="text-sm font-semibold">{title}</DialogPrimitive.Title>
          <DialogPrimitive.Description asChild>
            <div className="mt-2 text-xs text-zinc-400">{body ?? "This cannot be undone."}</div>
          </DialogPrimitive.Description>
          <div className="mt-4 flex justify-end gap-2">
            <Button variant="ghost" onClick={onCancel}>
              Cancel
            </Button>
            <Button
              variant="danger"
              onClick={() => {
                onConfirm();
              }}
            >
              {confirmLabel}
            </Button>
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

export interface MenuItem {
  label: string;
  onSelect: () => void;
  danger?: boolean;
  disabled?: boolean;
}

export function Menu({ label, items, trigger }: { label: string; items: (MenuItem | "separator")[]; trigger?: ReactNode }) {
  return (
    <MenuPrimitive.Root modal={false}>
      <MenuPrimitive.Trigger aria-label={label} className={`rounded-md px-2 py-1.5 text-xs text-zinc-300 hover:bg-white/10 ${FOCUS}`}>
        {trigger ?? "⋯"}
      </MenuPrimitive.Trigger>
      <MenuPrimitive.Portal>
        <MenuPrimitive.Content align="end" sideOffset={4} className="z-50 min-w-44 rounded-md border border-white/10 bg-zinc-900 p-1 text-xs shadow-xl">
          {items.map((item, i) =>
            item === "separator" ? (
              <MenuPrimitive.Separator key={`sep-${i}`} className="my-1 h-px bg-white/10" />
            ) : (
              <MenuPrimitive.Item
                key={item.label}
                disabled={item.disabled}
                onSelect={item.onSelect}
                className={`cursor-default rounded px-2 py-1.5 outline-none data-[disabled]:text-zinc-600 data-[highlighted]:bg-white/10 ${item.danger ? "text-rose-300" : "text-zinc-200"}`}
              >
                {item.label}
              </MenuPrimitive.Item>
            ),
          )}
        </MenuPrimitive.Content>
      </MenuPrimitive.Portal>
    </MenuPrimitive.Root>
  );
}

export function RelativeTime({ at }: { at: string | number | null | undefined }) {
  if (at === null || at === undefined) return null;
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return null;
  return (
    <time dateTime={date.toISOString()} title={date.toLocaleString()}>
      {relativeTime(date)}
    </time>
  );
}

/** A list in its four states: skeleton rows, one sentence and a button, the error and Retry, or the rows. */
export function ListStates({
  status,
  error,
  onRetry,
  empty,
  emptyAction,
  label,
  children,
}: {
  status: ListStatus;
  error: string | null;
  onRetry: () => void;
  empty: string;
  emptyAction?: ReactNode;
  label: string;
  children: ReactNode;
}) {
  if (status === "loading") {
    return (
      <div role="status" aria-busy="true" aria-label={`Loading ${label}`} data-state="loading" className="space-y-2">
        {[0, 1, 2].map((i) => (
          <div key={i} className="h-16 animate-pulse rounded-lg bg-white/5" />
        ))}
      </div>
    );
  }
  if (status === "error") {
    return (
      <div data-state="error" role="alert" className="rounded-lg border border-rose-500/30 bg-rose-500/10 p-4 text-xs">
        <p className="font-medium text-rose-300">Could not load {label}</p>
        <p className="mt-1 text-zinc-300">{error}</p>
        <Button className="mt-3" onClick={onRetry}>
          Retry
        </Button>
      </div>
    );
  }
  if (status === "empty") {
    return (
      <div data-state="empty" className="flex flex-col items-center gap-3 rounded-lg border border-dashed border-white/10 p-6 text-center text-xs text-zinc-400">
        <p>{empty}</p>
        {emptyAction}
      </div>
    );
  }
  return <div data-state="content">{children}</div>;
}

export function Section({ title, actions, children }: { title: string; actions?: ReactNode; children: ReactNode }) {
  return (
    <section aria-label={title} className="space-y-2">
      <div className="flex items-center justify-between">
        <h2 className="text-xs font-semibold uppercase tracking-wide text-zinc-400">{title}</h2>
        {actions}
      </div>
      {children}
    </section>
  );
}

export function Chip({ children, tone = "neutral", title }: { children: ReactNode; tone?: "neutral" | "danger" | "accent" | "warning"; title?: string }) {
  const tones = {
    neutral: "bg-white/10 text-zinc-300",
    danger: "bg-rose-500/20 text-rose-200",
    accent: "bg-indigo-500/20 text-indigo-200",
    warning: "bg-amber-500/20 text-amber-200",
  };
  return (
    <span title={title} className={`inline-flex items-center rounded px-1.5 py-0.5 text-xs ${tones[tone]}`}>
      {children}
    </span>
  );
}

export function SearchField({ value, onChange, label, inputRef }: { value: string; onChange: (v: string) => void; label: string; inputRef?: React.Ref<HTMLInputElement> }) {
  return (
    <input
      ref={inputRef}
      type="search"
      aria-label={label}
      placeholder={`${label}  ( / )`}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      className={`h-8 min-w-0 flex-1 rounded-md border border-white/10 bg-black/30 px-2.5 text-xs text-zinc-100 placeholder:text-zinc-400 ${FOCUS}`}
    />
  );
}
