import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { notify, useNotifications, type NotificationType } from "./notifications";

const current = () => useNotifications.getState().current;
const action = { label: "Retry", onClick: () => {} };

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  notify.dismiss();
  vi.useRealTimers();
});

describe("notification display time", () => {
  const cases: Array<[NotificationType, boolean, number]> = [
    ["success", false, 4000],
    ["info", false, 5000],
    ["warning", false, 8000],
    ["error", false, 30000],
    ["success", true, 10000],
    ["info", true, 10000],
    ["warning", true, 10000],
    ["error", true, 30000],
  ];
  it.each(cases)("a %s (with action: %s) stays %i ms", (type, withAction, ms) => {
    notify[type]("Saved", withAction ? { action } : {});
    vi.advanceTimersByTime(ms - 1);
    expect(current()?.type).toBe(type);
    vi.advanceTimersByTime(1);
    expect(current()).toBeNull();
  });

  it("is the caller's own when given, and Infinity keeps the notification", () => {
    notify.error("Custom", { duration: 1500, action });
    vi.advanceTimersByTime(1500);
    expect(current()).toBeNull();

    notify.info("Sticky", { duration: Infinity });
    vi.advanceTimersByTime(24 * 3600 * 1000);
    expect(current()?.message).toBe("Sticky");
  });
});

describe("one notification at a time", () => {
  it("a warning raised over an error replaces it at once and leaves after 8000 ms", () => {
    const errorId = notify.error("Failed to launch", { description: "boom" });
    vi.advanceTimersByTime(1000);
    const warningId = notify.warning("Local data was reset");
    expect(warningId).toBe(errorId + 1);
    expect(current()).toMatchObject({ type: "warning", message: "Local data was reset", description: undefined });
    vi.advanceTimersByTime(7999);
    expect(current()?.id).toBe(warningId);
    vi.advanceTimersByTime(1);
    expect(current()).toBeNull();
  });

  it("dismiss removes it, and its old timer cannot remove a later one", () => {
    notify.success("First");
    notify.dismiss();
    expect(current()).toBeNull();
    vi.advanceTimersByTime(3000);
    notify.info("Second");
    vi.advanceTimersByTime(1000); // the first's 4000 ms have passed
    expect(current()?.message).toBe("Second");
  });
});

describe("resting the pointer", () => {
  it("keeps a notification past its display time; leaving starts the whole time anew", () => {
    const { pause, resume } = useNotifications.getState();
    notify.success("Project saved");
    vi.advanceTimersByTime(3000);
    pause();
    vi.advanceTimersByTime(60000);
    expect(current()?.message).toBe("Project saved");
    resume();
    vi.advanceTimersByTime(3999);
    expect(current()?.message).toBe("Project saved");
    vi.advanceTimersByTime(1);
    expect(current()).toBeNull();
  });

  it("does nothing without a notification", () => {
    const { pause, resume } = useNotifications.getState();
    pause();
    resume();
    expect(current()).toBeNull();
  });
});
