// The page's side of the bridge to the backend: commands go out through WebKit's script
// message handler "vo_ipc" (one reply per call), events come in through a page function
// that the backend calls with the event's name and payload as arguments.

/** What a listener receives: the event's name and its payload. */
export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export type EventCallback<T> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

type BridgeMessage =
  | { kind: "invoke"; cmd: string; args: Record<string, unknown> }
  | { kind: "emit"; event: string; payload: unknown; target?: string };

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vo_ipc?: ScriptMessageHandler } };
    __VO_WINDOW_LABEL__?: string;
    __VO_DISPATCH_EVENT__?: (name: string, payload: unknown) => void;
  }
}

function messageHandler(): ScriptMessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.vo_ipc;
}

/** Whether the page runs inside the application (and not in a plain browser). */
export function isInApp(): boolean {
  return messageHandler() !== undefined;
}

/** The label of the window that shows this page; "main" when the application gives none. */
export function windowLabel(): string {
  const label = typeof window === "undefined" ? undefined : window.__VO_WINDOW_LABEL__;
  return typeof label === "string" && label !== "" ? label : "main";
}

/**
 * Turns the backend's reply into the call's outcome: `{"ok": value}` resolves with the value,
 * `{"err": error}` rejects with the error exactly as sent (the `AppError` object, or a plain
 * string for dispatch-level failures such as "Command x not found").
 */
export function parseReply(raw: unknown, what: string): unknown {
  let reply: unknown = raw;
  if (typeof raw === "string") {
    try {
      reply = JSON.parse(raw);
    } catch {
      throw new Error(`Malformed reply to "${what}": ${raw.slice(0, 200)}`);
    }
  }
  if (reply !== null && typeof reply === "object" && !Array.isArray(reply)) {
    if ("err" in reply) throw (reply as { err: unknown }).err;
    if ("ok" in reply) return (reply as { ok: unknown }).ok;
  }
  throw new Error(`Malformed reply to "${what}"`);
}

async function post(message: BridgeMessage, what: string): Promise<unknown> {
  const handler = messageHandler();
  if (!handler) {
    throw new Error(`Cannot call "${what}": the page is not running inside Vostrelle Desktop`);
  }
  return parseReply(await handler.postMessage(message), what);
}

/** Hears how each command call ended: what follows the web service's reachability listens here. */
export type InvokeObserver = (cmd: string, outcome: { ok: true } | { ok: false; error: unknown }) => void;
const observers = new Set<InvokeObserver>();

export function observeInvokes(observer: InvokeObserver): UnlistenFn {
  observers.add(observer);
  return () => observers.delete(observer);
}

function tell(cmd: string, outcome: Parameters<InvokeObserver>[1]): void {
  for (const observer of observers) {
    try {
      observer(cmd, outcome);
    } catch (error) {
      console.error("Command observer threw:", error);
    }
  }
}

/** Calls a backend command by its snake_case name with its arguments under camelCase keys. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const call = post({ kind: "invoke", cmd, args }, cmd) as Promise<T>;
  if (observers.size === 0) return call;
  return call.then(
    (value) => {
      tell(cmd, { ok: true });
      return value;
    },
    (error: unknown) => {
      tell(cmd, { ok: false, error });
      throw error;
    },
  );
}

/**
 * Sends an event to every window and to the backend's own listeners. The backend hands it back
 * to this page as well, so local listeners hear it once, through that delivery.
 */
export async function emit(event: string, payload: unknown = null): Promise<void> {
  await post({ kind: "emit", event, payload }, event);
}

/**
 * Sends an event to the page of one window only, named by its label ("main"), and to the
 * backend's own listeners; the other windows never see it.
 */
export async function emitTo(target: string, event: string, payload: unknown = null): Promise<void> {
  await post({ kind: "emit", event, payload, target }, event);
}

/** What the application tells a window's page as it hides the window instead of closing it. */
export const CLOSE_REQUESTED_EVENT = "vo://close-requested";

// Each subscription is its own entry, so the same callback listened twice is called twice and
// each unlisten removes exactly its own subscription.
type Subscription = { callback: EventCallback<unknown> };
const subscriptions = new Map<string, Set<Subscription>>();

/** Subscribes to an event by name; the returned function ends the subscription (idempotent). */
export function listen<T>(event: string, callback: EventCallback<T>): UnlistenFn {
  const entry: Subscription = { callback: callback as EventCallback<unknown> };
  let set = subscriptions.get(event);
  if (!set) {
    set = new Set();
    subscriptions.set(event, set);
  }
  set.add(entry);
  return () => {
    const current = subscriptions.get(event);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) subscriptions.delete(event);
  };
}

/** Like `listen`, for the next delivery of the event only. */
export function once<T>(event: string, callback: EventCallback<T>): UnlistenFn {
  const unlisten = listen<T>(event, (e) => {
    unlisten();
    callback(e);
  });
  return unlisten;
}

/** Delivers one event from the backend to the page's listeners. */
export function dispatchEvent(name: string, payload: unknown): void {
  const set = subscriptions.get(name);
  if (!set) return;
  // Listeners may subscribe or unsubscribe while the event is delivered: a new one waits for the
  // next event, a removed one is not called any more.
  for (const entry of [...set]) {
    if (!set.has(entry)) continue;
    try {
      entry.callback({ event: name, payload });
    } catch (error) {
      // One failing listener must not keep the event from the others.
      console.error(`Listener of "${name}" threw:`, error);
    }
  }
}

if (typeof window !== "undefined") {
  window.__VO_DISPATCH_EVENT__ = dispatchEvent;
}
