import { useNotifications, type NotificationType } from "../lib/notifications";

const TONE: Record<NotificationType, string> = {
  success: "text-emerald-400",
  info: "text-sky-400",
  warning: "text-amber-400",
  error: "text-rose-400",
};

/** The page's one notification line; the pointer resting on it holds the notification. */
export function StatusLine() {
  const current = useNotifications((s) => s.current);
  const { dismiss, pause, resume } = useNotifications.getState();
  return (
    <footer
      role="status"
      aria-live="polite"
      className="flex h-8 shrink-0 items-center gap-3 border-t border-white/10 bg-black/40 px-3 text-xs"
      onMouseEnter={pause}
      onMouseLeave={resume}
    >
      {current ? (
        <>
          <span className={`font-medium ${TONE[current.type]}`} data-notification-type={current.type}>
            {current.message}
          </span>
          {current.description ? <span className="min-w-0 truncate text-zinc-400">{current.description}</span> : null}
          <span className="ml-auto flex items-center gap-2">
            {current.action ? (
              <button
                type="button"
                className="rounded px-2 py-0.5 text-zinc-200 hover:bg-white/10"
                onClick={() => {
                  current.action?.onClick();
                  dismiss();
                }}
              >
                {current.action.label}
              </button>
            ) : null}
            <button type="button" aria-label="Dismiss" className="rounded px-1.5 text-zinc-400 hover:bg-white/10" onClick={dismiss}>
              ×
            </button>
          </span>
        </>
      ) : null}
    </footer>
  );
}
