import * as DialogPrimitive from "@radix-ui/react-dialog";
import * as MenuPrimitive from "@radix-ui/react-dropdown-menu";
import * as SwitchPrimitive from "@radix-ui/react-switch";
import { useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { relativeTime } from "../../lib/relativeTime";
import { useOutcome, useOutcomes, type Outcome } from "../../stores/outcomes";
import type { ListStatus } from "../../stores/resource";
import { Button, FOCUS } from "./basic";

// The small set of controls every view is built from: one look, keyboard reachable, visible focus.

export { Button, Spinner } from "./basic";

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

// The control a dialog returns focus to when it closes. A dialog opened from a menu item would
// otherwise return to an item that no longer exists: the menu's trigger stands in for it. One
// opened while nothing has the focus (the control that had it has just gone with a closing
// dialog, whose own focus return has not run yet) returns to the last control focused that is
// still there, not to a menu the user touched long before.
let lastMenuTrigger: HTMLElement | null = null;
let pressedInMenu = false;
const focused: HTMLElement[] = [];
if (typeof document !== "undefined") {
  const note = (event: Event) => {
    const target = event.target instanceof Element ? event.target : null;
    const trigger = target?.closest<HTMLElement>('[aria-haspopup="menu"]');
    if (trigger) lastMenuTrigger = trigger;
    pressedInMenu = !!target?.closest('[role="menu"]');
  };
  document.addEventListener("pointerdown", note, true);
  document.addEventListener("keydown", note, true);
  document.addEventListener(
    "focusin",
    (event) => {
      if (!(event.target instanceof HTMLElement) || event.target.closest('[role="menu"]')) return;
      focused.push(event.target);
      if (focused.length > 16) focused.shift();
    },
    true,
  );
}

function focusOrigin(): HTMLElement | null {
  const active = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const inMenu = !!active?.closest('[role="menu"]');
  if (active && active !== document.body && !inMenu) return active;
  if (inMenu || pressedInMenu) return lastMenuTrigger;
  return focused.findLast((element) => element.isConnected) ?? null;
}

/** Remembers what had the focus when `open` turned on and gives it back on close. */
function useReturnFocus(open: boolean): (event: Event) => void {
  const origin = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (open) origin.current = focusOrigin();
  }, [open]);
  return (event) => {
    const target = origin.current;
    if (target?.isConnected) {
      event.preventDefault();
      target.focus();
    } else if (document.activeElement && document.activeElement !== document.body) {
      // Focus has moved on (another dialog closing with this one gave it back): leave it there.
      event.preventDefault();
    }
  };
}

/**
 * How many times `open` has turned on. A dialog whose body is keyed on it starts afresh at each
 * opening: nothing typed, chosen or answered in one opening is there in the next.
 */
export function useOpenings(open: boolean): number {
  const [seen, setSeen] = useState({ open, count: open ? 1 : 0 });
  if (seen.open === open) return seen.count;
  const next = { open, count: seen.count + (open ? 1 : 0) };
  setSeen(next);
  return next.count;
}

const FIELD = 'input:not([type="hidden"]):not([disabled]), textarea:not([disabled]), select:not([disabled])';

/** A dialog starts on its first field; one without fields leaves the choice to the dialog. */
function focusFirstField(event: Event): void {
  const field = (event.currentTarget as HTMLElement | null)?.querySelector<HTMLElement>(FIELD);
  if (field) {
    event.preventDefault();
    field.focus();
  }
}

export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  children,
  footer,
  wide,
  dirty = false,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: string;
  children: ReactNode;
  /** Stays in view below the scrolling body, however small the window. */
  footer?: ReactNode;
  wide?: boolean;
  /** Unsaved changes: Escape, the close button or a click outside ask before dropping them. */
  dirty?: boolean;
}) {
  const [asking, setAsking] = useState(false);
  const returnFocus = useReturnFocus(open);
  const request = (next: boolean) => {
    if (!next && dirty) setAsking(true);
    else onOpenChange(next);
  };
  return (
    <DialogPrimitive.Root open={open} onOpenChange={request}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/60" />
        <DialogPrimitive.Content
          onOpenAutoFocus={focusFirstField}
          onCloseAutoFocus={returnFocus}
          className={`fixed left-1/2 top-1/2 z-50 flex max-h-[calc(100vh-2rem)] w-[calc(100vw-2rem)] -translate-x-1/2 -translate-y-1/2 flex-col overflow-hidden rounded-lg border border-white/10 bg-zinc-900 shadow-xl ${wide ? "max-w-[480px]" : "max-w-[400px]"}`}
        >
          <div className="flex shrink-0 items-center justify-between border-b border-white/10 px-4 py-3">
            <DialogPrimitive.Title className="text-sm font-semibold">{title}</DialogPrimitive.Title>
            <DialogPrimitive.Close aria-label="Close" className={`rounded px-1.5 text-zinc-400 hover:bg-white/10 ${FOCUS}`}>
              ×
            </DialogPrimitive.Close>
          </div>
          {description ? <DialogPrimitive.Description className="px-4 pt-3 text-xs text-zinc-400">{description}</DialogPrimitive.Description> : <DialogPrimitive.Description className="sr-only">{title}</DialogPrimitive.Description>}
          <div className="min-h-0 flex-1 overflow-auto">{children}</div>
          {footer ? <div className="flex shrink-0 justify-end gap-2 border-t border-white/10 px-4 py-3" data-dialog-footer>{footer}</div> : null}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
      <Confirm
        open={asking}
        title="Discard your changes?"
        body="What you changed in this form is not saved."
        confirmLabel="Discard"
        cancelLabel="Keep editing"
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          onOpenChange(false);
        }}
      />
    </DialogPrimitive.Root>
  );
}

/**
 * The one way a destructive action asks: once, naming its object in the title, the destructive
 * button on the right, Cancel first and focused, Escape cancelling.
 */
export function Confirm({
  open,
  title,
  body,
  confirmLabel,
  cancelLabel = "Cancel",
  onConfirm,
  onCancel,
}: {
  open: boolean;
  title: string;
  body?: ReactNode;
  confirmLabel: string;
  cancelLabel?: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const returnFocus = useReturnFocus(open);
  return (
    <DialogPrimitive.Root open={open} onOpenChange={(o) => (o ? undefined : onCancel())}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/60" />
        <DialogPrimitive.Content
          role="alertdialog"
          onCloseAutoFocus={returnFocus}
          className="fixed left-1/2 top-1/2 z-50 w-[calc(100vw-3rem)] max-w-[360px] -translate-x-1/2 -translate-y-1/2 rounded-lg border border-white/10 bg-zinc-900 p-4 shadow-xl"
        >
          <DialogPrimitive.Title className="text-sm font-semibold">{title}</DialogPrimitive.Title>
          <DialogPrimitive.Description asChild>
            <div className="mt-2 text-xs text-zinc-400">{body ?? "This cannot be undone."}</div>
          </DialogPrimitive.Description>
          <div className="mt-4 flex justify-end gap-2">
            <Button variant="ghost" onClick={onCancel}>
              {cancelLabel}
            </Button>
            <Button variant="danger" onClick={onConfirm}>
              {confirmLabel}
            </Button>
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

/**
 * ArrowUp and ArrowDown on an item of a list move the focus to the item before or after it: the
 * items are the elements of the nearest `[data-roving-list]` that carry `data-roving-item`.
 */
export function moveFocusInList(event: ReactKeyboardEvent<HTMLElement>): boolean {
  if (event.altKey || event.ctrlKey || event.metaKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return false;
  const list = event.currentTarget.closest("[data-roving-list]");
  if (!list) return false;
  const items = [...list.querySelectorAll<HTMLElement>("[data-roving-item]")];
  const index = items.indexOf(event.currentTarget);
  const next = items[index + (event.key === "ArrowUp" ? -1 : 1)];
  event.preventDefault();
  next?.focus();
  return true;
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
  return (
    <div data-state="content">
      {error !== null ? (
        // A refresh that failed keeps the rows it had, and says they may be out of date.
        <div role="status" data-stale className="mb-2 flex items-center gap-2 rounded-md border border-amber-500/30 bg-amber-500/10 px-2 py-1.5 text-xs text-amber-100">
          <p className="min-w-0 flex-1">
            Could not refresh {label}: {/[.!?]$/.test(error.trim()) ? error.trim() : `${error.trim()}.`} Showing what was loaded before.
          </p>
          <Button variant="ghost" onClick={onRetry}>
            Retry
          </Button>
        </div>
      ) : null}
      {children}
    </div>
  );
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

const OUTCOME_TONES = {
  error: "border-rose-500/30 bg-rose-500/10 text-rose-200",
  warning: "border-amber-500/30 bg-amber-500/10 text-amber-100",
  success: "border-emerald-500/30 bg-emerald-500/10 text-emerald-100",
};

/** The result of the work a card or row started, on that card or row: a sentence, then its details on demand. */
export function OutcomeNote({
  outcome,
  onDismiss,
}: {
  outcome: { tone: "error" | "warning" | "success"; title: string; sentence: string; code: string | null; detail: string | null; action?: { label: string; run: () => void } };
  onDismiss: () => void;
}) {
  const [open, setOpen] = useState(false);
  const hasDetails = outcome.code !== null || (outcome.detail !== null && outcome.detail !== outcome.sentence);
  return (
    <div role={outcome.tone === "error" ? "alert" : "status"} data-outcome={outcome.tone} className={`mt-2 rounded-md border px-2 py-1.5 text-xs ${OUTCOME_TONES[outcome.tone]}`}>
      <div className="flex items-start gap-2">
        <p className="min-w-0 flex-1">
          <span className="font-medium">{outcome.title}:</span> {outcome.sentence}
        </p>
        {outcome.action ? (
          <button type="button" className={`shrink-0 rounded px-1 underline underline-offset-2 ${FOCUS}`} onClick={outcome.action.run}>
            {outcome.action.label}
          </button>
        ) : null}
        {hasDetails ? (
          <button type="button" aria-expanded={open} className={`shrink-0 rounded px-1 underline-offset-2 hover:underline ${FOCUS}`} onClick={() => setOpen(!open)}>
            Details
          </button>
        ) : null}
        <button type="button" aria-label={`Dismiss: ${outcome.title}`} className={`shrink-0 rounded px-1 ${FOCUS}`} onClick={onDismiss}>
          ×
        </button>
      </div>
      {open ? (
        <dl className="mt-1 space-y-0.5 text-zinc-300">
          {outcome.code ? (
            <div className="flex gap-1">
              <dt className="text-zinc-400">Code</dt>
              <dd className="font-mono">{outcome.code}</dd>
            </div>
          ) : null}
          {outcome.detail ? (
            <div>
              <dt className="sr-only">Message</dt>
              <dd className="whitespace-pre-wrap break-words font-mono">{outcome.detail}</dd>
            </div>
          ) : null}
        </dl>
      ) : null}
    </div>
  );
}

/** A list row whose work's result shows under it: `className` styles the row, `lineClassName` its line of content. */
export function OutcomeRow({
  outcomeKey,
  className = "rounded-lg border border-white/10 bg-zinc-900/70 p-2 text-xs",
  lineClassName = "flex items-center gap-2",
  hides,
  children,
  ...rest
}: {
  outcomeKey: string;
  className?: string;
  lineClassName?: string;
  /** Whether the row's note no longer speaks to what the row shows now; it stays kept, unshown. */
  hides?: (outcome: Outcome) => boolean;
  children: ReactNode;
} & Omit<React.LiHTMLAttributes<HTMLLIElement>, "className" | "children">) {
  const kept = useOutcome(outcomeKey);
  const outcome = kept && hides?.(kept) ? null : kept;
  return (
    <li className={className} {...rest}>
      <div className={lineClassName}>{children}</div>
      {outcome ? <OutcomeNote outcome={outcome} onDismiss={() => useOutcomes.getState().clear(outcomeKey)} /> : null}
    </li>
  );
}
