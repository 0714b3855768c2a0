import { create } from "zustand";
import { describeError, reportError } from "../lib/errors";

// What the last piece of work started from a card or a row came to, kept on that card or row
// until the next run or a dismissal: the status line only repeats it in one line.

export interface Outcome {
  tone: "error" | "warning" | "success";
  /** What was being done: "Launch failed". */
  title: string;
  sentence: string;
  /** The error's code and full text, behind "Details"; null for a result that is no failure. */
  code: string | null;
  detail: string | null;
  /** The one thing to do about it, on the note itself ("Open launch log"). */
  action?: { label: string; run: () => void };
  /**
   * What the record behind the key looked like when the note came, for keys whose owner reads one
   * (a project card): once the record changes, the note speaks of something that is gone.
   */
  basis?: string;
  /**
   * The packages whose registries' answer the note is about (left out because the registries did
   * not answer, or said "not found"): the note goes once a later answer lists one of them, and
   * says so of a package a later answer calls "not found".
   */
  waitsFor?: readonly string[];
  /**
   * For a note of the packages a run went without: the run's own text, how that text begins, and
   * the packages the registries have answered "not found" for since, from which the note is worded
   * again (see `describeLeftOut`).
   */
  leftOut?: { message: string; prefix: string; notFound: readonly string[] };
}

type BasisReader = (key: string) => string | undefined;
let readBasis: BasisReader = () => undefined;

/** Has every note set from now on remember what `reader` says its key's record looks like. */
export function readOutcomeBasisWith(reader: BasisReader): void {
  readBasis = reader;
}

interface OutcomeState {
  byKey: Record<string, Outcome>;
  set: (key: string, outcome: Outcome) => void;
  clear: (key: string) => void;
  reset: () => void;
}

export const useOutcomes = create<OutcomeState>()((set) => ({
  byKey: {},
  set: (key, outcome) => set((s) => ({ byKey: { ...s.byKey, [key]: { basis: readBasis(key), ...outcome } } })),
  clear: (key) =>
    set((s) => {
      if (!(key in s.byKey)) return s;
      const next = { ...s.byKey };
      delete next[key];
      return { byKey: next };
    }),
  reset: () => set({ byKey: {} }),
}));

/** Keeps a failure on the card or row `key` and reports it (log, console, one line on the status line). */
export function failedAt(key: string, title: string, error: unknown): void {
  const summary = noteFailureAt(key, title, error);
  reportError(title, error, { description: summary.sentence });
}

/** Keeps a failure already reported elsewhere on the card or row `key` too, without reporting it again. */
export function noteFailureAt(key: string, title: string, error: unknown): ReturnType<typeof describeError> {
  const summary = describeError(error);
  useOutcomes.getState().set(key, { tone: "error", title, sentence: summary.sentence, code: summary.code, detail: summary.detail });
  return summary;
}

/** Keeps a result that is no failure on the card or row `key`. */
export function resultAt(
  key: string,
  tone: "warning" | "success",
  title: string,
  sentence: string,
  more: Partial<Pick<Outcome, "detail" | "waitsFor" | "leftOut">> = {},
): void {
  useOutcomes.getState().set(key, { tone, title, sentence, code: null, detail: null, ...more });
}

export function useOutcome(key: string): Outcome | null {
  return useOutcomes((s) => s.byKey[key] ?? null);
}
