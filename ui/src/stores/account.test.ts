import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent } from "../lib/bridge";
import { err, installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { refreshRefused, SESSION_REFRESH_INTERVAL_MS, SIGN_IN_TIMEOUT_MS, storedProfile, useAccount } from "./account";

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
  useAccount.setState({ signedIn: true, loading: false, signingIn: false, error: null, profile: PROFILE, refreshFailures: 0, unconfirmed: null });
});
afterEach(() => {
  useAccount.getState().stopSessionRefresh();
  bridge.uninstall();
  vi.useRealTimers();
});

describe("session refresh", () => {
  it("two refusals then a success keep the session and reset the count; three in a row sign out", async () => {
    // The command's own refresh refused answers the service's reply with its status; one that waited for
    // another call's renewal answers "unauthorized". Both are refusals.
    const refused = { code: "api_error", message: 'Token refresh failed: {"error":"expired"}', status: 401 };
    const waited = { code: "unauthorized", message: "Not authenticated", status: 401 };
    const answers = [refused, waited, "ok", refused, waited, refused];
    bridge = installFakeBridge((m) => {
      if (m.cmd !== "auth_refresh_token") return ok(null);
      const answer = answers.shift();
      return answer === "ok" ? ok(CREDENTIALS) : err(answer);
    });
    useAccount.getState().startSessionRefresh();

    await vi.advanceTimersByTimeAsync(SESSION_REFRESH_INTERVAL_MS);
    expect(useAccount.getState().error).toBe('Session refresh failed (1/3): Token refresh failed: {"error":"expired"}');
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

describe("session refresh without the network", () => {
  it("keeps the user signed in however long the service stays away, and confirms a kept sign-in once it answers", async () => {
    let online = false;
    bridge = installFakeBridge((m) => {
      if (m.cmd === "auth_refresh_token") return online ? ok(CREDENTIALS) : err({ code: "network_error", message: "Token refresh failed: Could not connect" });
      return m.cmd === "user_get_profile" ? ok(PROFILE) : ok(null);
    });
    useAccount.setState({ profile: storedProfile(CREDENTIALS.user), unconfirmed: "Token refresh failed: Could not connect" });
    useAccount.getState().startSessionRefresh();
    await vi.advanceTimersByTimeAsync(5 * SESSION_REFRESH_INTERVAL_MS);
    expect(useAccount.getState()).toMatchObject({ signedIn: true, refreshFailures: 0, error: "Session refresh failed: Token refresh failed: Could not connect" });
    expect(calls()).not.toContain("clear_credentials");
    online = true;
    await vi.advanceTimersByTimeAsync(SESSION_REFRESH_INTERVAL_MS);
    expect(useAccount.getState()).toMatchObject({ signedIn: true, error: null, profile: PROFILE, unconfirmed: null });
  });
});

describe("session refresh behind a proxy", () => {
  it("a proxy's 404 on every tick never signs out", async () => {
    bridge = installFakeBridge((m) =>
      m.cmd === "auth_refresh_token" ? err({ code: "api_error", message: "Token refresh failed: Not Found", status: 404 }) : ok(null),
    );
    useAccount.getState().startSessionRefresh();
    await vi.advanceTimersByTimeAsync(5 * SESSION_REFRESH_INTERVAL_MS);
    expect(useAccount.getState()).toMatchObject({ signedIn: true, refreshFailures: 0, error: "Session refresh failed: Token refresh failed: Not Found" });
    expect(calls()).not.toContain("clear_credentials");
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

  const OFFLINE = { code: "network_error", message: "Token refresh failed: Could not connect to server" };
  // Where the check fails and how: only the service turning the session down drops the stored credentials.
  it.each([
    ["the refresh cannot connect", "auth_refresh_token", OFFLINE, "kept"],
    ["the refresh gets a 502", "auth_refresh_token", { code: "api_error", message: "Token refresh failed: Bad Gateway", status: 502 }, "kept"],
    ["the refresh is rate limited", "auth_refresh_token", { code: "api_error", message: "Token refresh failed: slow down", status: 429 }, "kept"],
    ["the refresh reply is unreadable", "auth_refresh_token", { code: "internal_error", message: "Failed to parse refresh response: eof" }, "kept"],
    ["a 400 names nothing the window knows", "auth_refresh_token", { code: "api_error", message: 'Token refresh failed: {"error":{"code":"BAD_REQUEST"}}', status: 400 }, "cleared"],
    ["a proxy answers 404", "auth_refresh_token", { code: "api_error", message: "Token refresh failed: Not Found", status: 404 }, "kept"],
    ["a proxy's 404 whose body cannot be read", "auth_refresh_token", { code: "network_error", message: "Failed to read error response: connection reset" }, "kept"],
    ["the profile times out after retries", "user_get_profile", { code: "network_error", message: "Operation timed out" }, "kept"],
    ["the profile's own refresh fails in transit", "user_get_profile", { code: "api_error", message: "Token refresh failed: request failed" }, "kept"],
    ["the profile is refused", "user_get_profile", { code: "unauthorized", message: "Not authenticated", status: 401 }, "cleared"],
    ["the profile is forbidden", "user_get_profile", { code: "api_error", message: "Forbidden", status: 403 }, "cleared"],
  ])("when %s the stored sign-in is %s", async (_name, failing, error, outcome) => {
    bridge = installFakeBridge((m) =>
      m.cmd === failing ? err(error) : m.cmd === "get_credentials" ? ok(CREDENTIALS) : m.cmd === "auth_refresh_token" ? ok(CREDENTIALS) : ok(null),
    );
    useAccount.setState({ loading: true, signedIn: false, profile: null });
    await useAccount.getState().startupCheck();
    if (outcome === "cleared") {
      expect(calls()).toContain("clear_credentials");
      expect(useAccount.getState()).toMatchObject({ loading: false, signedIn: false, profile: null, unconfirmed: null });
    } else {
      expect(calls()).not.toContain("clear_credentials");
      // Signed in as stored, and the window knows the service has not confirmed it.
      expect(useAccount.getState()).toMatchObject({ loading: false, signedIn: true, profile: storedProfile(CREDENTIALS.user), unconfirmed: error.message });
    }
  });

  // The backend's refresh decides by the same table (tests/api/client_test.cpp): the status alone
  // tells a refusal of the refresh token from a proxy's, a gateway's or a rate limit's answer.
  const statuses = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../../tests/fixtures/refresh_statuses.json"), "utf8")) as {
    statuses: Record<string, "refused" | "failure">;
  };
  const cases = Object.entries(statuses.statuses).map(([status, meaning]) => [Number(status), meaning === "refused" ? "signs out" : "keeps the sign-in"] as const);
  it.each(cases)("a refresh answered %i at start-up %s", async (status, outcome) => {
    const error = { code: "api_error", message: 'Token refresh failed: {"error":{"code":"SOMETHING"}}', status };
    expect(refreshRefused(status)).toBe(outcome === "signs out");
    bridge = installFakeBridge((m) => (m.cmd === "auth_refresh_token" ? err(error) : m.cmd === "get_credentials" ? ok(CREDENTIALS) : ok(null)));
    useAccount.setState({ loading: true, signedIn: false, profile: null });
    await useAccount.getState().startupCheck();
    if (outcome === "signs out") {
      expect(calls()).toContain("clear_credentials");
      expect(useAccount.getState()).toMatchObject({ loading: false, signedIn: false, profile: null });
    } else {
      expect(calls()).not.toContain("clear_credentials");
      expect(useAccount.getState()).toMatchObject({ loading: false, signedIn: true, unconfirmed: error.message });
    }
  });

  it("a damaged credentials file is no sign-in to keep", async () => {
    bridge = installFakeBridge((m) => (m.cmd === "get_credentials" ? err({ code: "internal_error", message: "Failed to parse credentials: EOF" }) : ok(null)));
    useAccount.setState({ loading: true, signedIn: false });
    await useAccount.getState().startupCheck();
    expect(calls()).toEqual(["get_credentials", "report_frontend_error", "clear_credentials"]);
    expect(useAccount.getState()).toMatchObject({ loading: false, signedIn: false });
  });

  it("a credentials file that cannot be read is kept for the next start, and the window says why it is signed out", async () => {
    const unreadable = { code: "internal_error", message: "Failed to read credentials file: Too many open files" };
    bridge = installFakeBridge((m) => (m.cmd === "get_credentials" ? err(unreadable) : ok(null)));
    useAccount.setState({ loading: true, signedIn: true, profile: PROFILE });
    await useAccount.getState().startupCheck();
    expect(calls()).toEqual(["get_credentials", "report_frontend_error"]);
    const reported = bridge.messages.find((m) => m.cmd === "report_frontend_error");
    expect(JSON.stringify(reported)).toContain(unreadable.message);
    expect(useAccount.getState()).toMatchObject({ loading: false, signedIn: false, profile: null });

    // The next start reads the file again and finds the sign-in.
    bridge.respond((m) => (m.cmd === "get_credentials" ? ok(CREDENTIALS) : m.cmd === "auth_refresh_token" ? ok(CREDENTIALS) : m.cmd === "user_get_profile" ? ok(PROFILE) : ok(null)));
    await useAccount.getState().startupCheck();
    expect(calls()).not.toContain("clear_credentials");
    expect(useAccount.getState()).toMatchObject({ loading: false, signedIn: true, profile: PROFILE });
  });

  it("asked again, the service's answer confirms the sign-in, and a refusal then signs out", async () => {
    let refresh = err(OFFLINE);
    bridge = installFakeBridge((m) =>
      m.cmd === "get_credentials" ? ok(CREDENTIALS) : m.cmd === "auth_refresh_token" ? refresh : m.cmd === "user_get_profile" ? ok(PROFILE) : ok(null),
    );
    useAccount.setState({ loading: true, signedIn: false, profile: null });
    await useAccount.getState().startupCheck();
    await useAccount.getState().recheckSession();
    expect(useAccount.getState()).toMatchObject({ signedIn: true, unconfirmed: OFFLINE.message });

    refresh = ok(CREDENTIALS);
    await useAccount.getState().recheckSession();
    expect(useAccount.getState()).toMatchObject({ signedIn: true, profile: PROFILE, unconfirmed: null });
    expect(calls()).not.toContain("clear_credentials");

    refresh = err({ code: "api_error", message: "Token refresh failed: revoked", status: 401 });
    await useAccount.getState().recheckSession();
    expect(useAccount.getState()).toMatchObject({ signedIn: false, profile: null });
    expect(calls().at(-1)).toBe("clear_credentials");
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
