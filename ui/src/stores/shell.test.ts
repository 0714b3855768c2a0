import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { err, installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { PERSONAL, onScopeChange, tabAfterKey, tabsFor, useScope, useSettings } from "./shell";

let bridge: FakeBridge | undefined;
afterEach(() => {
  bridge?.uninstall();
  bridge = undefined;
});

describe("tab keys", () => {
  const tabs = tabsFor({ kind: "organization", slug: "acme" });
  it.each([
    ["projects", "ArrowLeft", "sessions"],
    ["sessions", "ArrowRight", "projects"],
    ["teams", "ArrowRight", "packages"],
    ["packages", "Home", "projects"],
    ["teams", "End", "sessions"],
    ["teams", "a", null],
  ] as const)("%s + %s moves to %s", (from, key, to) => {
    expect(tabAfterKey(tabs, from, key)).toBe(to);
  });

  it("the personal scope has no Teams tab", () => {
    expect(tabsFor(PERSONAL).map((t) => t.id)).toEqual(["projects", "packages", "installed", "sessions"]);
  });
});

describe("scope changes", () => {
  beforeEach(() => useScope.setState({ scope: PERSONAL }));

  it("calls every handler once per change of key, and a failing handler does not stop the others", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: string[] = [];
    const stops = [
      onScopeChange(() => {
        throw new Error("boom");
      }),
      onScopeChange((next, previous) => seen.push(`${previous.kind}->${next.kind === "organization" ? next.slug : "personal"}`)),
    ];
    useScope.getState().setScope({ kind: "organization", slug: "acme" });
    useScope.getState().setScope({ kind: "organization", slug: "acme" });
    useScope.getState().setScope(PERSONAL);
    stops.forEach((stop) => stop());
    expect(seen).toEqual(["personal->acme", "organization->personal"]);
    expect(console.error).toHaveBeenCalledWith("Scope-change handler threw:", expect.any(Error));
  });
});

describe("UI settings", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    useSettings.setState({ launchOnStartup: true, minimizeToTray: true, error: null });
  });

  it("a refused change goes back and keeps the error", async () => {
    bridge = installFakeBridge((m) => (m.cmd === "set_autostart" ? err({ code: "internal_error", message: "no autostart folder" }) : ok(null)));
    await useSettings.getState().toggle("launchOnStartup");
    expect(useSettings.getState()).toMatchObject({ launchOnStartup: true, error: "no autostart folder" });
  });

  it("a refusal stays with its setting for the switch to say, until a change of that setting goes through", async () => {
    const REFUSAL = "Failed to enable autostart: executable path holds a %, which desktop launchers cannot start";
    let refuse = true;
    bridge = installFakeBridge((m) =>
      m.cmd === "set_autostart" && refuse ? err({ code: "internal_error", message: REFUSAL }) : ok(null),
    );
    useSettings.setState({ launchOnStartup: false, refused: {} });
    await useSettings.getState().toggle("launchOnStartup");
    await useSettings.getState().toggle("minimizeToTray");
    expect(useSettings.getState()).toMatchObject({ launchOnStartup: false, refused: { launchOnStartup: REFUSAL } });
    refuse = false;
    await useSettings.getState().toggle("launchOnStartup");
    expect(useSettings.getState().launchOnStartup).toBe(true);
    expect(useSettings.getState().refused.launchOnStartup).toBeUndefined();
    const stored = JSON.parse(localStorage.getItem("vostrelle-settings") ?? "{}") as { state: Record<string, unknown> };
    expect(stored.state).not.toHaveProperty("refused");
  });

  it("an accepted change stays and is sent with its new value; a setting without a command sends nothing", async () => {
    bridge = installFakeBridge(() => ok(null));
    await useSettings.getState().toggle("minimizeToTray");
    await useSettings.getState().toggle("analytics");
    expect(useSettings.getState()).toMatchObject({ minimizeToTray: false, analytics: true });
    expect(bridge.messages.map((m) => [m.cmd, m.args])).toEqual([["set_minimize_to_tray", { enabled: false }]]);
    const stored = JSON.parse(localStorage.getItem("vostrelle-settings") ?? "{}") as { state: Record<string, unknown> };
    expect(stored.state).toMatchObject({ minimizeToTray: false, analytics: true });
    expect(stored.state).not.toHaveProperty("error");
  });

  it("minimize to tray turned off stays off after a restart: the kept choice is set again before the flag is read", async () => {
    // The backend's flag, set again at its every start.
    let flag = true;
    bridge = installFakeBridge((m) => {
      const args = m.args as { enabled?: boolean } | undefined;
      if (m.cmd === "set_minimize_to_tray") flag = args?.enabled ?? flag;
      return ok(m.cmd === "get_minimize_to_tray" ? flag : m.cmd === "get_autostart");
    });
    localStorage.setItem("vostrelle-settings", JSON.stringify({ state: { minimizeToTray: false }, version: 0 }));
    await useSettings.persist.rehydrate();
    const restored = useSettings.getState().restoreMinimizeToTray();
    await useSettings.getState().readPlatformSettings();
    await restored;
    expect(flag).toBe(false);
    expect(useSettings.getState().minimizeToTray).toBe(false);
    expect(bridge.messages.map((m) => m.cmd).indexOf("set_minimize_to_tray")).toBeLessThan(bridge.messages.map((m) => m.cmd).indexOf("get_minimize_to_tray"));
  });
});
