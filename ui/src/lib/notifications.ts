import { create } from "zustand";

// The one notification line of a page: at most one notification at a time, each shown for a
// display time that depends on its type.

export type NotificationType = "success" | "info" | "warning" | "error";

export interface NotificationAction {
  label: string;
  onClick: () => void;
}

export interface Notification {
  id: number;
  type: NotificationType;
  message: string;
  description?: string;
  action?: NotificationAction;
  /** Milliseconds since the epoch when it was raised. */
  raisedAt: number;
  /** Display time in milliseconds; `Infinity` keeps it until it is dismissed. */
  duration: number;
}

export interface NotifyOptions {
  description?: string;
  action?: NotificationAction;
  /** Overrides the display time of the type; `Infinity` keeps the notification until dismissed. */
  duration?: number;
}

export const DISPLAY_TIME_MS: Readonly<Record<NotificationType, number>> = {
  success: 4000,
  info: 5000,
  warning: 8000,
  error: 30000,
};

/** A notification with an action stays at least this long, so the action can be reached. */
export const MIN_DISPLAY_TIME_WITH_ACTION_MS = 10000;

export function displayTime(type: NotificationType, options: NotifyOptions = {}): number {
  if (options.duration !== undefined) return options.duration;
  const base = DISPLAY_TIME_MS[type];
  return options.action ? Math.max(base, MIN_DISPLAY_TIME_WITH_ACTION_MS) : base;
}

interface NotificationState {
  current: Notification | null;
  show: (type: NotificationType, message: string, options?: NotifyOptions) => number;
  dismiss: () => void;
  /** The pointer rests on the notification: its display time stops. */
  pause: () => void;
  /** The pointer left: the notification's full display time starts again. */
  resume: () => void;
}

let nextId = 1;
let timer: ReturnType<typeof setTimeout> | undefined;

function stopTimer(): void {
  if (timer !== undefined) clearTimeout(timer);
  timer = undefined;
}

function startTimer(notification: Notification): void {
  stopTimer();
  // setTimeout treats Infinity (and anything past 2^31 - 1 ms) as 0; such a notification stays.
  if (!Number.isFinite(notification.duration) || notification.duration > 0x7fffffff) return;
  const id = notification.id;
  timer = setTimeout(() => {
    timer = undefined;
    if (useNotifications.getState().current?.id === id) useNotifications.setState({ current: null });
  }, Math.max(0, notification.duration));
}

export const useNotifications = create<NotificationState>()((set, get) => ({
  current: null,
  show: (type, message, options = {}) => {
    const notification: Notification = {
      id: nextId++,
      type,
      message,
      description: options.description,
      action: options.action,
      raisedAt: Date.now(),
      duration: displayTime(type, options),
    };
    set({ current: notification });
    startTimer(notification);
    return notification.id;
  },
  dismiss: () => {
    stopTimer();
    set({ current: null });
  },
  pause: () => {
    if (get().current) stopTimer();
  },
  resume: () => {
    const current = get().current;
    if (current) startTimer(current);
  },
}));

/** Shorthands for showing a notification of each type. */
export const notify = {
  success: (message: string, options?: NotifyOptions) => useNotifications.getState().show("success", message, options),
  info: (message: string, options?: NotifyOptions) => useNotifications.getState().show("info", message, options),
  warning: (message: string, options?: NotifyOptions) => useNotifications.getState().show("warning", message, options),
  error: (message: string, options?: NotifyOptions) => useNotifications.getState().show("error", message, options),
  dismiss: () => useNotifications.getState().dismiss(),
};
