import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { create } from "zustand";
import { err, installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { describeError, errorMessage, failureSentence, loadIntoMap, reportError, runInStore, type AppError } from "./errors";
import { notify, useNotifications } from "./notifications";

let bridge: FakeBridge;
let consoleError: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  bridge = installFakeBridge(() => ok(null));
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  bridge.uninstall();
  notify.dismiss();
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const current = () => useNotifications.getState().current;

describe("errorMessage", () => {
  it.each([
    ["an Error", new Error("disk full"), "disk full"],
    ["a string", "Command x not found", "Command x not found"],
    ["an AppError", { code: "network_error", message: "Failed to reach the server: timeout" }, "Failed to reach the server: timeout"],
    ["an object whose message is no string", { message: 42 }, "An unexpected error occurred"],
    ["null", null, "An unexpected error occurred"],
    ["a number", 7, "An unexpected error occurred"],
  ])("reads %s", (_, error, expected) => {
    expect(errorMessage(error)).toBe(expected);
  });

  it("uses the caller's fallback", () => {
    expect(errorMessage(undefined, "Login failed")).toBe("Login failed");
  });
});

describe("describeError", () => {
  it.each([
    ["a plain message", { code: "network_error", message: "failed to reach the server: timeout" }, "Failed to reach the server: timeout.", "network_error"],
    ["a quoted server error", { code: "api_error", message: 'HTTP 403: {"error": {"code": "FORBIDDEN", "message": "You are not a member"}}' }, "You are not a member.", "api_error"],
    ["a quoted body without a message", { code: "api_error", message: 'Request failed: {"error": {"code": "X"}}' }, "Request failed.", "api_error"],
    ["an Error", new Error("disk full!"), "Disk full!", null],
    [
      "a registry that answered 503",
      { code: "package_error", message: "Could not resolve package acme/side: registry error: Failed to connect to registry: HTTP status 503 Service Unavailable for url (http://127.0.0.1:9/api/v1/packages/acme/side)" },
      "The package registry answered HTTP 503.",
      "package_error",
    ],
    ["a registry not reached at all", { code: "package_error", message: "Failed to connect to registry: error sending request for url (http://127.0.0.1:9/x): connection refused" }, "The package registry could not be reached.", "package_error"],
    [
      "a sync that could not fetch an exact version: the package, its version and what the registry did",
      {
        code: "package_error",
        message:
          "Failed to install packages for project 'Pyro': Failed to resolve acme/pyro-kit 1.2.1 from registry: Failed to connect to registry: error sending request for url (http://127.0.0.1:9/v1/registry/packages/acme/pyro-kit/1.2.1): Operation timed out after 1501 milliseconds with 0 bytes received",
      },
      "Could not install acme/pyro-kit 1.2.1: the package registry could not be reached.",
      "package_error",
    ],
    [
      "a sync whose registry answered what could not be read: never 'could not be reached'",
      {
        code: "package_error",
        message:
          "Failed to install packages for project 'Pyro': Failed to resolve acme/pyro-kit 1.2.1 from registry: Failed to parse registry data: error decoding response body for url (http://127.0.0.1:9/v1/registry/packages/acme/pyro-kit/1.2.1): expected value at line 1 column 1",
      },
      "Could not install acme/pyro-kit 1.2.1: the package registry's answer could not be read.",
      "package_error",
    ],
    ["nothing useful", null, "An unexpected error occurred.", null],
  ])("%s", (_, error, sentence, code) => {
    const summary = describeError(error);
    expect(summary).toMatchObject({ sentence, code });
    expect(summary.sentence).not.toContain("{");
    expect(summary.detail).toBe(errorMessage(error));
  });
});

describe("failureSentence", () => {
  it.each([
    ["a service's error body", { code: "api_error", message: '{"error":"storage backend down"}', status: 500 }, "Could not list your storage (HTTP 500): Storage backend down."],
    ["a nested error body", { code: "api_error", message: '{"error":{"code":"FORBIDDEN","message":"Not a member of acme"}}', status: 403 }, "Could not list your storage (HTTP 403): Not a member of acme."],
    ["a body without a message", { code: "api_error", message: '{"detail":{"trace":"x"}}', status: 502 }, "Could not list your storage (HTTP 502)."],
    ["an empty body", { code: "api_error", message: "", status: 503 }, "Could not list your storage (HTTP 503)."],
    ["a plain-text body", { code: "api_error", message: "Bad Gateway", status: 502 }, "Could not list your storage (HTTP 502): Bad Gateway."],
    ["no answer at all", { code: "api_error", message: "connection refused", status: 0 }, "Could not list your storage: Connection refused."],
    ["a transport failure", { code: "network_error", message: "Failed to reach the server: timeout" }, "Could not list your storage: Failed to reach the server: timeout."],
    ["a reply that does not parse", { code: "api_error", message: "Failed to parse response: missing field `storage`" }, "Could not list your storage: Failed to parse response: missing field `storage`."],
  ])("says what failed with %s", (_, error, sentence) => {
    expect(failureSentence("Could not list your storage", error)).toBe(sentence);
  });
});

describe("reportError and a quoted server body", () => {
  it("puts the server's own sentence on the status line, not its JSON", () => {
    reportError("Failed to send", { code: "api_error", message: 'PUT /v1/user/projects -> 404: {"error":{"code":"NOT_FOUND","message":"No such route"}}' });
    expect(current()).toMatchObject({ message: "Failed to send", description: "No such route." });
  });
});

describe("AppError", () => {
  it("narrows its details on kind", () => {
    // The compiler checks the narrowing: `reauth` and `blockers` exist only on their own kinds.
    const explain = (error: AppError): string => {
      switch (error.details?.kind) {
        case "sidefx_not_linked":
          return error.details.reauth ? "relink" : "link";
        case "package_not_publishable":
          return error.details.blockers.map((b) => b.slug ?? b.path).join(",");
        default:
          return error.message;
      }
    };
    expect(explain({ code: "sidefx_not_linked", message: "m", details: { kind: "sidefx_not_linked", reauth: true } })).toBe("relink");
    const blockers = [{ path: "a/b", slug: null, reason: "NOT_FOUND" }];
    expect(explain({ code: "validation_error", message: "m", details: { kind: "package_not_publishable", blockers } })).toBe("a/b");
    expect(explain({ code: "network_error", message: "offline", status: 0 })).toBe("offline");
  });
});

describe("reportError", () => {
  it("sends the report to the backend and the console, and shows an error with \"Open logs\"", async () => {
    const appError = { code: "filesystem_error", message: "Failed to write banner: denied" };
    reportError("Failed to upload banner image", appError, { context: { projectId: "p1" } });
    await settle();

    expect(bridge.messages[0]).toEqual({
      kind: "invoke",
      cmd: "report_frontend_error",
      args: { error: { title: "Failed to upload banner image", message: "Failed to write banner: denied", context: { projectId: "p1" } } },
    });
    expect(consoleError).toHaveBeenCalledWith("[Failed to upload banner image]", appError, { projectId: "p1" });
    expect(current()).toMatchObject({ type: "error", message: "Failed to upload banner image", description: "Failed to write banner: denied" });
    expect(current()?.duration).toBe(30000);

    current()?.action?.onClick();
    await settle();
    expect(current()?.action?.label).toBe("Open logs");
    expect(bridge.messages[1]).toEqual({ kind: "invoke", cmd: "logs_open", args: {} });
  });

  it("with toast false reports to the backend and the console and shows nothing", async () => {
    reportError("Auth check failed; clearing stale credentials", new Error("expired"), { toast: false });
    await settle();
    expect(bridge.messages[0]).toMatchObject({ args: { error: { title: "Auth check failed; clearing stale credentials", message: "expired", context: null } } });
    expect(consoleError).toHaveBeenCalledWith("[Auth check failed; clearing stale credentials]", expect.any(Error), null);
    expect(current()).toBeNull();
  });

  it("takes the caller's description and action, or none", () => {
    const retry = { label: "Retry", onClick: () => {} };
    reportError("Sign in failed", "x", { description: "Sign-in was cancelled.", action: retry });
    expect(current()).toMatchObject({ description: "Sign-in was cancelled.", action: retry });
    reportError("Sign in failed", "x", { action: null });
    expect(current()?.action).toBeUndefined();
    expect(current()?.duration).toBe(30000);
  });

  it.each([
    ["the command fails", () => void installFakeBridge(() => err("Command report_frontend_error not found"))],
    ["the handler rejects", () => void installFakeBridge(() => Promise.reject(new Error("gone")))],
    [
      "posting throws at once (a context that cannot be sent)",
      () => {
        window.webkit = { messageHandlers: { vo_ipc: { postMessage: () => { throw new DOMException("x", "DataCloneError"); } } } };
      },
    ],
    ["the page runs outside the application", () => void delete window.webkit],
  ])("never fails its caller when %s", async (_, setUp) => {
    setUp();
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    expect(() => reportError("Failed", new Error("x"), { context: { at: "save" } })).not.toThrow();
    await settle();
    await settle();
    process.off("unhandledRejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
    expect(current()?.message).toBe("Failed");
  });
});

interface Holder {
  error: string | null;
  loading: boolean | Record<string, boolean>;
  saving: boolean;
  libraries: Record<string, string[]>;
}

const makeHolder = () =>
  create<Holder>()(() => ({ error: "old", loading: false, saving: false, libraries: {} }));

describe("runInStore", () => {
  it("clears the error, marks loading during the work and returns its result", async () => {
    const holder = makeHolder();
    let seenDuring: boolean | undefined;
    const result = await runInStore(holder, async () => {
      seenDuring = holder.getState().saving;
      return 5;
    }, { loading: "saving" });
    expect(result).toBe(5);
    expect(seenDuring).toBe(true);
    expect(holder.getState()).toMatchObject({ error: null, saving: false });
  });

  it("stores the message and reports the failure under its label without a notification", async () => {
    const holder = makeHolder();
    const result = await runInStore(holder, () => Promise.reject({ code: "api_error", message: "Failed to list: 500" }), {
      loading: "saving",
      errorLabel: "Failed to fetch profile",
    });
    await settle();
    expect(result).toBeUndefined();
    expect(holder.getState()).toMatchObject({ error: "Failed to list: 500", saving: false });
    expect(bridge.messages[0]).toMatchObject({ args: { error: { title: "Failed to fetch profile", message: "Failed to list: 500" } } });
    expect(current()).toBeNull();
  });

  it("fails again with rethrow, reporting nothing", async () => {
    const holder = makeHolder();
    await expect(runInStore(holder, () => Promise.reject(new Error("no")), { rethrow: true, loading: "saving" })).rejects.toThrow("no");
    await settle();
    expect(holder.getState()).toMatchObject({ error: "no", saving: false });
    expect(bridge.messages).toEqual([]);
  });
});

describe("loadIntoMap", () => {
  it("loads a key once, marking only that key as loading, and loads again when forced", async () => {
    const holder = makeHolder();
    holder.setState({ loading: {} });
    const loader = vi.fn(async () => {
      expect(holder.getState().loading).toEqual({ acme: true });
      return ["wave-tools"];
    });
    await loadIntoMap(holder, "libraries", "acme", loader);
    await loadIntoMap(holder, "libraries", "acme", loader);
    expect(loader).toHaveBeenCalledTimes(1);
    expect(holder.getState()).toMatchObject({ libraries: { acme: ["wave-tools"] }, loading: {}, error: null });

    await loadIntoMap(holder, "libraries", "acme", loader, { force: true });
    await loadIntoMap(holder, "libraries", "acme", loader, { cache: false });
    expect(loader).toHaveBeenCalledTimes(3);
  });

  it("stores and reports a failure under its label, leaving the map as it was", async () => {
    const holder = makeHolder();
    holder.setState({ loading: {}, libraries: { other: [] } });
    await loadIntoMap(holder, "libraries", "acme", () => Promise.reject("Failed to load library: 404"));
    await settle();
    expect(holder.getState()).toMatchObject({ error: "Failed to load library: 404", libraries: { other: [] }, loading: {} });
    expect(bridge.messages[0]).toMatchObject({ args: { error: { title: "Failed to load data" } } });
    expect(current()).toBeNull();
  });
});
