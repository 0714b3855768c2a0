import { useState, type ReactNode } from "react";
import { errorMessage } from "../lib/errors";
import { formatBytes } from "../lib/progress";
import { Button, ProgressBar, Spinner } from "./ui";

// The small pieces the dialogs' forms share: one input look, a labelled field with its message,
// a byte-accurate transfer line and the outcome of a step.

export const INPUT =
  "h-8 w-full rounded-md border border-white/10 bg-black/30 px-2 text-xs text-zinc-100 placeholder:text-zinc-500 focus-visible:outline-2 focus-visible:outline-indigo-400";
export const SELECT = "h-8 rounded-md border border-white/10 bg-zinc-800 px-1 text-xs text-zinc-100 focus-visible:outline-2 focus-visible:outline-indigo-400";

export function Field({ id, label, error, hint, children }: { id: string; label: string; error?: string | null; hint?: string; children: ReactNode }) {
  return (
    <div>
      <label htmlFor={id} className="mb-1 block text-xs text-zinc-300">
        {label}
      </label>
      {children}
      {hint && !error ? <p className="mt-1 text-xs text-zinc-400">{hint}</p> : null}
      {error ? <p className="mt-1 text-xs text-rose-300">{error}</p> : null}
    </div>
  );
}

export interface Transfer {
  phase: string;
  sent: number;
  total: number;
}

/** A running transfer: its phase, a bar with bytes and percent when the size is known, and Cancel when it can be. */
export function TransferLine({ label, transfer, onCancel }: { label: string; transfer: Transfer; onCancel?: () => void }) {
  const known = transfer.total > 0;
  const percent = known ? (transfer.sent / transfer.total) * 100 : 0;
  return (
    <div className="space-y-1" aria-live="polite" data-testid="transfer">
      <div className="flex items-center gap-2 text-xs text-zinc-300">
        <span className="min-w-0 flex-1 truncate">{transfer.phase}</span>
        {onCancel ? (
          <Button variant="ghost" onClick={onCancel}>
            Cancel
          </Button>
        ) : null}
      </div>
      {known ? (
        <>
          <ProgressBar percent={percent} label={label} />
          <p className="text-xs text-zinc-400">
            {formatBytes(transfer.sent)} of {formatBytes(transfer.total)} · {Math.floor(percent)}%
          </p>
        </>
      ) : (
        <Spinner label={`${label}…`} />
      )}
    </div>
  );
}

/** Runs one piece of work at a time from a dialog, keeping its failure to show under the form. */
export function useAction(): { busy: boolean; error: string | null; run: (work: () => Promise<void>) => Promise<boolean>; clear: () => void } {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  return {
    busy,
    error,
    clear: () => setError(null),
    run: async (work) => {
      setBusy(true);
      setError(null);
      try {
        await work();
        return true;
      } catch (e) {
        setError(errorMessage(e));
        return false;
      } finally {
        setBusy(false);
      }
    },
  };
}

export function FormError({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <p role="alert" className="text-xs text-rose-300">
      {error}
    </p>
  );
}
