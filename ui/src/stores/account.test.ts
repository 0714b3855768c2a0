import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent } from "../lib/bridge";
import { err, installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { SESSION_REFRESH_INTERVAL_MS, SIGN_IN_TIMEOUT_MS, useAccount } from "./account";

const PROFILE = { id: "u1", email: "ada@example.com", username: "ada", name: "Ada", avatarUrl: null, bio: null, portfolioUrl: null, isCreator: false, creatorId: null, createdAt: null, updatedAt: null };
const CREDENTIALS = { accessToken: "a", refreshToken: "r", expiresAt: 1, tokenType: "Bearer", user: { id: "u1", email: "ada@example.com", username: "ada", avatarUrl: null } };

let bridge: FakeBridge;
const calls = () => bridge.messages.filter((m) => m.kind === "invoke").map((m) => m.cmd);
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  useAccount.setState({ signedIn: true, loading: false, signingIn: false, error: null, profile: PROFILE, refreshFailures: 0 });
});
afterEach(() => {
  useAccount.getState().stopSessionRefresh();
  bridge.uninstall();
  vi.useRealTimers();
});

describe("session refresh", () => {
  it("two failures then a success keep the session and reset the count; three in a row sign out", async () => {
    const answers = ["fail", "fail", "ok", "fail", "fail", "fail"];
    bridge = installFakeBridge((m) => {
      if (m.cmd !== "auth_refresh_token") return ok(null);
      return answers.shift() === "ok" ? ok(CREDENTIALS) : err({ code: "unauthorized", message: "expired" });
    });
    useAccount.getState().startSessionRefresh();

    await vi.advanceTimersByTimeAsync(SESSION_REFRESH_INTERVAL_MS);
    expect(useAccount.getState().error).toBe("Session refresh failed (1/3): expired");
    await vi.advanceTimersByTimeAsync(SESSION_REFRESH_INTERVAL_MS);
    expect(useAccount.getState().refreshFailures).toBe(2);
    await vi.advanceTimersByTimeAsync(SESSION_REFRESH_INTERVAL_MS);
    expect(useAccount.getState()).toMatchObject({ signedIn: true, refreshFailures: 0, error: null });

    await vi.advanceTimersByTimeAsync(3 * SESSION_REFRESH_INTERVAL_MS);
    expect(useAccount.getState()).toMatchObject({ signedIn: false, profile: null, refreshFailures: 3 });
    expect(calls().at(-1)).toBe("clear_credentials");
    // The refresh stopped with the session: no further attempts.
    const before = calls().length;
    await vi.advanceTimersByTimeAsync(2 * SESSION_REFRESH_INTERVAL_MS);
    expect(calls().length).toBe(before);
  });
});

describe("start-up check", () => {
  it("without stored credentials shows sign-in and never refreshes", async () => {
    bridge = installFakeBridge(() => ok(null));
    useAccount.setState({ loading: true, signedIn: false });
    await useAccount.getState().startupCheck();
    expect(calls()).toEqual(["get_credentials"]);
    expect(useAccount.getState()).toMatchObject({ loading: false, signedIn: false });
  });

  it("a failing refresh clears the stale credentials and signs out quietly", async () => {
    bridge = installFakeBridge((m) =>
      m.cmd === "get_credentials" ? ok(CREDENTIALS) : m.cmd === "auth_refresh_token" ? err({ code: "unauthorized", message: "revoked" }) : ok(null),
    );
    useAccount.setState({ loading: true, signedIn: false });
    await useAccount.getState().startupCheck();
    expect(calls()).toEqual(["get_credentials", "auth_refresh_token", "report_frontend_error", "clear_credentials"]);
    expect(useAccount.getState()).toMatchObject({ loading: false, signedIn: false });
  });
});

describe("browser sign-in", () => {
  beforeEach(() => useAccount.setState({ signedIn: false, profile: null }));

  it("opens the address in the browser and signs in on the success event", async () => {
    bridge = installFakeBridge((m) =>
      m.cmd === "auth_login_initiate" ? ok("https://vostrelle.test/authorize?state=s") : m.cmd === "user_get_profile" ? ok(PROFILE) : ok(null),
    );
    const signIn = useAccount.getState().signIn();
    await flush();
    expect(useAccount.getState().signingIn).toBe(true);
    expect(bridge.messages.find((m) => m.cmd === "plugin:opener|open_url")?.args).toEqual({ url: "https://vostrelle.test/authorize?state=s", with: null });
    dispatchEvent("auth-success-event", null);
    await signIn;
    expect(useAccount.getState()).toMatchObject({ signedIn: true, signingIn: false, profile: PROFILE });
  });

  it.each([
    ["an error event", () => dispatchEvent("o-auth-error", { code: "provider_denied", description: null }), "Sign-in was cancelled."],
    ["no answer for 300 s", () => vi.advanceTimersByTime(SIGN_IN_TIMEOUT_MS), "Authentication timed out. Please try again."],
  ])("%s ends the sign-in with its text", async (_name, end, text) => {
    bridge = installFakeBridge((m) => (m.cmd === "auth_login_initiate" ? ok("https://x.test/a") : ok(null)));
    const signIn = useAccount.getState().signIn();
    const outcome = signIn.catch((e: unknown) => e);
    await flush();
    end();
    expect(((await outcome) as Error).message).toBe(text);
    expect(useAccount.getState()).toMatchObject({ signedIn: false, signingIn: false, error: text });
    // Both subscriptions were dropped: a late success changes nothing.
    dispatchEvent("auth-success-event", null);
    await flush();
    expect(useAccount.getState().signedIn).toBe(false);
  });
});
