import { describe, expect, it } from "vitest";
import { relativeTime } from "./relativeTime";

const NOW = Date.parse("2026-12-13T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms);
const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

describe("relativeTime", () => {
  it.each([
    [0, "Just now"],
    [59 * SECOND, "Just now"],
    [MINUTE, "1m ago"],
    [59 * MINUTE + 59 * SECOND, "59m ago"],
    [90 * MINUTE, "1h ago"],
    [23 * HOUR + 59 * MINUTE, "23h ago"],
    [DAY, "Yesterday"],
    [25 * HOUR, "Yesterday"],
    [47 * HOUR + 59 * MINUTE, "Yesterday"],
    [49 * HOUR, "2d ago"],
    [400 * DAY, "400d ago"],
    [-5 * MINUTE, "Just now"],
  ])("%i ms ago reads %j", (ms, text) => {
    expect(relativeTime(ago(ms), NOW)).toBe(text);
  });

  it("takes RFC 3339 texts and epoch milliseconds as the wire gives them", () => {
    expect(relativeTime("2026-12-13T10:30:00Z", NOW)).toBe("1h ago");
    expect(relativeTime("2026-12-13T13:30:00+02:00", NOW)).toBe("30m ago");
    expect(relativeTime(NOW - 3 * DAY, NOW)).toBe("3d ago");
  });

  it("shows nothing for a moment that is no time", () => {
    expect(relativeTime("not a date", NOW)).toBe("");
  });
});
