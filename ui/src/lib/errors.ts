import type { StoreApi } from "zustand";
import { commands } from "../bindings";
import { registryFailureSentence } from "./leftOut";
import { notify, type NotificationAction } from "./notifications";

// The error record every backend command fails with, its codes and its details (a union
// tagged by "kind"), as the backend's catalogue describes them.
export type { AppError, AppErrorDetails, ErrorCode } from "../bindings";

export const UNEXPECTED_ERROR = "An unexpected error occurred";

/**
 * The text to show for a failure: an `Error`'s message, a string itself, the "message" member
 * of any other object that has one (an `AppError`), otherwise the fallback.
 */
export function errorMessage(error: unknown, fallback: string = UNEXPECTED_ERROR): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return fallback;
}

/** A failure as the place that started the work shows it: one sentence, and the details behind it. */
export interface ErrorSummary {
  sentence: string;
  /** The error's code ("network_error"), null when it has none. */
  code: string | null;
  /** The full message as the backend gave it. */
  detail: string;
}

// A server's error body quoted inside a message: {"error": {"code": …, "message": …}} or {"message": …}.
function quotedServerMessage(text: string): { before: string; message: string | null } | null {
  const start = text.indexOf("{");
  if (start < 0) return null;
  try {
    const body = JSON.parse(text.slice(start)) as Record<string, unknown>;
    const inner = (body.error !== null && typeof body.error === "object" ? body.error : body) as Record<string, unknown>;
    const message = typeof inner.message === "string" ? inner.message : typeof body.error === "string" ? body.error : null;
    return { before: text.slice(0, start), message };
  } catch {
    return null;
  }
}

function asSentence(text: string): string {
  const trimmed = text.trim().replace(/[\s:,(-]+$/, "");
  if (trimmed === "") return UNEXPECTED_ERROR + ".";
  const first = trimmed.charAt(0).toUpperCase() + trimmed.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}

// What of a failure's text a person can read: a registry's own sentence, a quoted server body's
// message or the words before the body, or the text itself; null when nothing readable is left.
function readablePart(detail: string): string | null {
  // What a registry did is said so, with its status and the package a sync was fetching; its address
  // and raw text stay in the details.
  const registry = registryFailureSentence(detail);
  if (registry) return registry;
  const quoted = quotedServerMessage(detail);
  const text = quoted ? (quoted.message ?? quoted.before) : detail;
  return text.replace(/[\s:,(-]+$/, "").trim() === "" ? null : text;
}

/** One readable sentence for a failure, never a raw JSON body, with its code and full text for "Details". */
export function describeError(error: unknown, fallback: string = UNEXPECTED_ERROR): ErrorSummary {
  const detail = errorMessage(error, fallback);
  const code =
    error !== null && typeof error === "object" && "code" in error && typeof (error as { code: unknown }).code === "string"
      ? (error as { code: string }).code
      : null;
  return { sentence: asSentence(readablePart(detail) ?? fallback), code, detail };
}

/**
 * "Could not list your storage (HTTP 500): Storage backend down.": what failed, the HTTP status the
 * service answered with when there was one, and the readable part of its message when it has one.
 */
export function failureSentence(what: string, error: unknown): string {
  const status = error !== null && typeof error === "object" && "status" in error ? (error as { status: unknown }).status : null;
  // Status 0 is a request whose last attempt never got an answer: no status to name.
  const answered = typeof status === "number" && status > 0 ? ` (HTTP ${status})` : "";
  const readable = readablePart(errorMessage(error, ""));
  return readable === null ? `${what}${answered}.` : `${what}${answered}: ${asSentence(readable)}`;
}

export const OPEN_LOGS_ACTION: NotificationAction = {
  label: "Open logs",
  onClick: () => {
    commands.logsOpen().catch((error: unknown) => console.error("[Failed to open logs]", error));
  },
};

export interface ReportErrorOptions {
  /** Shown under the title; the error's own message when not given. */
  description?: string;
  /** The notification's action: "Open logs" when not given, none when null. */
  action?: NotificationAction | null;
  /** Free-form JSON context sent along to the application log. */
  context?: unknown;
  /** False reports to the backend and the console only, without a notification. */
  toast?: boolean;
}

/**
 * Reports a failure the user should know about: to the application log (best effort, never
 * failing the caller), to the page's console and, unless `toast` is false, as an error
 * notification.
 */
export function reportError(title: string, error: unknown, options: ReportErrorOptions = {}): void {
  // A server's error body quoted in the message never reaches the status line as raw JSON.
  const message = errorMessage(error);
  const reworded = quotedServerMessage(message) !== null || registryFailureSentence(message) !== null;
  const description = options.description ?? (reworded ? describeError(error).sentence : message);
  // What the sentence leaves out (a registry's address, a raw body) still reaches the log.
  const context = options.context ?? (reworded ? { detail: message } : null);
  try {
    commands.reportFrontendError({ error: { title, message: description, context } }).catch(() => {});
  } catch {
    // Reporting must never fail its caller, not even when the bridge refuses the message.
  }
  console.error(`[${title}]`, error, context);
  if (options.toast === false) return;
  const action = options.action === undefined ? OPEN_LOGS_ACTION : options.action ?? undefined;
  notify.error(title, { description, action });
}

type Holder = StoreApi<object>;

function patch(store: Holder, values: Record<string, unknown>): void {
  store.setState(values);
}

function field(store: Holder, name: string): unknown {
  return (store.getState() as Record<string, unknown>)[name];
}

/** Where a state holder keeps its loading mark: a boolean field, or one key of a map of flags. */
export type LoadingTarget = string | { field: string; key: string };

function setLoading(store: Holder, target: LoadingTarget | undefined, on: boolean): void {
  if (target === undefined) return;
  if (typeof target === "string") {
    patch(store, { [target]: on });
    return;
  }
  const flags = { ...((field(store, target.field) as Record<string, boolean> | undefined) ?? {}) };
  if (on) flags[target.key] = true;
  else delete flags[target.key];
  patch(store, { [target.field]: flags });
}

export interface RunOptions {
  loading?: LoadingTarget;
  /** The holder's error field; "error" by default. */
  errorField?: string;
  /** Fail again after storing the message, instead of reporting it. */
  rethrow?: boolean;
  /** The title the failure is reported under; "Operation failed" by default. */
  errorLabel?: string;
}

/**
 * Runs a piece of work for a state holder: clears its error, marks it loading, and on failure
 * stores the message and either rethrows or reports it without a notification. The loading
 * mark is cleared in every case; a reported failure resolves to undefined.
 */
export async function runInStore<T>(store: Holder, work: () => Promise<T>, options: RunOptions = {}): Promise<T | undefined> {
  const errorField = options.errorField ?? "error";
  patch(store, { [errorField]: null });
  setLoading(store, options.loading, true);
  try {
    return await work();
  } catch (error) {
    patch(store, { [errorField]: errorMessage(error) });
    if (options.rethrow) throw error;
    reportError(options.errorLabel ?? "Operation failed", error, { toast: false });
    return undefined;
  } finally {
    setLoading(store, options.loading, false);
  }
}

export interface LoadOptions {
  /** Keep a loaded entry and skip the loader; on by default. */
  cache?: boolean;
  /** Load even when the entry is cached. */
  force?: boolean;
  /** The holder's map of per-key loading flags; "loading" by default. */
  loadingField?: string;
  errorField?: string;
  /** The title the failure is reported under; "Failed to load data" by default. */
  errorLabel?: string;
}

/** Loads one entry of a holder's cached map by key, with the same error handling as `runInStore`. */
export async function loadIntoMap<T>(
  store: Holder,
  mapField: string,
  key: string,
  loader: () => Promise<T>,
  options: LoadOptions = {},
): Promise<void> {
  const cache = options.cache ?? true;
  const map = field(store, mapField) as Record<string, T> | undefined;
  if (cache && !options.force && map !== undefined && Object.hasOwn(map, key)) return;
  const errorField = options.errorField ?? "error";
  const loading = { field: options.loadingField ?? "loading", key };
  patch(store, { [errorField]: null });
  setLoading(store, loading, true);
  try {
    const value = await loader();
    const current = (field(store, mapField) as Record<string, T> | undefined) ?? {};
    patch(store, { [mapField]: { ...current, [key]: value } });
  } catch (error) {
    patch(store, { [errorField]: errorMessage(error) });
    reportError(options.errorLabel ?? "Failed to load data", error, { toast: false });
  } finally {
    setLoading(store, loading, false);
  }
}
