const MINUTE_MS = 60_000;
const HOUR_MS = 60 * MINUTE_MS;
const DAY_MS = 24 * HOUR_MS;

/**
 * How long ago a past moment was, in the UI's words: "Just now", "5m ago", "3h ago",
 * "Yesterday", "4d ago". A moment in the future reads "Just now"; one that is no valid time
 * reads "" so that nothing misleading is shown.
 */
export function relativeTime(moment: Date | string | number, now: Date | number = Date.now()): string {
  const then = moment instanceof Date ? moment.getTime() : new Date(moment).getTime();
  const elapsed = (now instanceof Date ? now.getTime() : now) - then;
  if (Number.isNaN(elapsed)) return "";
  if (elapsed < MINUTE_MS) return "Just now";
  if (elapsed < HOUR_MS) return `${Math.floor(elapsed / MINUTE_MS)}m ago`;
  if (elapsed < DAY_MS) return `${Math.floor(elapsed / HOUR_MS)}h ago`;
  const days = Math.floor(elapsed / DAY_MS);
  return days === 1 ? "Yesterday" : `${days}d ago`;
}
