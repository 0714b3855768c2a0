import { afterEach, describe, expect, it, vi } from "vitest";
import { err, installFakeBridge, ok } from "../test/fakeBridge";
import { emit, emitTo, invoke, isInApp, listen, once, windowLabel } from "./bridge";

afterEach(() => {
  delete window.webkit;
  delete window.__VO_WINDOW_LABEL__;
});

describe("invoke", () => {
  it("posts the command with its camelCase arguments and resolves with the ok value", async () => {
    const bridge = installFakeBridge(() => ok({ pid: 42, logPath: "/tmp/x.log" }));
    const result = await invoke("launch_project", { projectId: "p1", useDevOverrides: false, profiler: null });
    expect(result).toEqual({ pid: 42, logPath: "/tmp/x.log" });
    expect(bridge.messages).toEqual([
      { kind: "invoke", cmd: "launch_project", args: { projectId: "p1", useDevOverrides: false, profiler: null } },
    ]);
  });

  it("sends an empty argument object when a command takes none", async () => {
    const bridge = installFakeBridge(() => ok(true));
    await expect(invoke("get_autostart")).resolves.toBe(true);
    expect(bridge.messages[0]).toEqual({ kind: "invoke", cmd: "get_autostart", args: {} });
  });

  const appError = { code: "validation_error", message: "Failed to read project: missing field `name`" };
  it.each([
    ["the AppError object", err(appError), appError],
    ["a dispatch-level string", err("Command x not found"), "Command x not found"],
    ["an err of null", err(null), null],
  ])("rejects with %s exactly as the backend sent it", async (_, reply, expected) => {
    installFakeBridge(() => reply);
    await expect(invoke("x")).rejects.toEqual(expected);
  });

  it("resolves ok null and ok false as values, not as failures", async () => {
    const bridge = installFakeBridge(() => ok(null));
    await expect(invoke("logs_open")).resolves.toBeNull();
    bridge.respond(() => ok(false));
    await expect(invoke("get_autostart")).resolves.toBe(false);
  });

  it.each([
    ["text that is not JSON", "<html>"],
    ["JSON without ok or err", JSON.stringify({ result: 1 })],
    ["a JSON array", "[1]"],
    ["no reply at all", undefined],
  ])("rejects a malformed reply (%s) with an error naming the command", async (_, reply) => {
    installFakeBridge(() => reply);
    await expect(invoke("get_projects")).rejects.toThrow(/Malformed reply to "get_projects"/);
  });

  it("accepts a reply that WebKit already turned into an object", async () => {
    installFakeBridge(() => ({ ok: [1, 2] }));
    await expect(invoke("x")).resolves.toEqual([1, 2]);
  });

  it("passes a rejection of the message handler on to the caller", async () => {
    installFakeBridge(() => {
      throw new Error("handler gone");
    });
    await expect(invoke("x")).rejects.toThrow("handler gone");
  });

  it("fails clearly outside the application", async () => {
    expect(isInApp()).toBe(false);
    await expect(invoke("get_projects")).rejects.toThrow(/not running inside Vostrelle Desktop/);
  });
});

describe("emit", () => {
  it("posts the event with its payload, null when none is given", async () => {
    const bridge = installFakeBridge(() => ok(null));
    await emit("cropper-result-event", { requestId: "r1", base64: null, fileName: null });
    await emit("check-for-updates-event");
    await emitTo("main", "cropper-error-event", { requestId: "r1", message: "x" });
    expect(bridge.messages).toEqual([
      { kind: "emit", event: "cropper-result-event", payload: { requestId: "r1", base64: null, fileName: null } },
      { kind: "emit", event: "check-for-updates-event", payload: null },
      { kind: "emit", event: "cropper-error-event", payload: { requestId: "r1", message: "x" }, target: "main" },
    ]);
  });

  it("does not deliver the event locally: the backend sends it back to every page", async () => {
    installFakeBridge(() => ok(null));
    const heard = vi.fn();
    const unlisten = listen("cropper-error-event", heard);
    await emit("cropper-error-event", { requestId: "r1", message: "x" });
    expect(heard).not.toHaveBeenCalled();
    unlisten();
  });
});

describe("events from the backend", () => {
  const dispatch = (name: string, payload: unknown) => window.__VO_DISPATCH_EVENT__!(name, payload);

  it("reach the listeners of that name only, with name and payload, until they unlisten", () => {
    const a = vi.fn();
    const b = vi.fn();
    const stopA = listen("session-changed-event", a);
    const stopB = listen("dev-build-line", b);

    dispatch("session-changed-event", null);
    dispatch("dev-build-line", { stream: "info", text: "hi", seq: 3 });
    expect(a.mock.calls).toEqual([[{ event: "session-changed-event", payload: null }]]);
    expect(b.mock.calls).toEqual([[{ event: "dev-build-line", payload: { stream: "info", text: "hi", seq: 3 } }]]);

    stopA();
    stopA(); // unlisten twice is harmless
    dispatch("session-changed-event", null);
    expect(a).toHaveBeenCalledTimes(1);
    stopB();
  });

  it("treat each subscription on its own, even of the same callback", () => {
    const cb = vi.fn();
    const first = listen("o-auth-error", cb);
    const second = listen("o-auth-error", cb);
    dispatch("o-auth-error", { code: "X", description: null });
    expect(cb).toHaveBeenCalledTimes(2);
    first();
    dispatch("o-auth-error", { code: "X", description: null });
    expect(cb).toHaveBeenCalledTimes(3);
    second();
  });

  it("still reach the other listeners when one throws", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    const stops = [
      listen("auth-success-event", () => {
        throw new Error("boom");
      }),
      listen("auth-success-event", after),
    ];
    dispatch("auth-success-event", null);
    expect(after).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledWith('Listener of "auth-success-event" threw:', expect.any(Error));
    stops.forEach((stop) => stop());
  });

  it("skip a listener removed by an earlier one, and hold a new one until the next delivery", () => {
    const late = vi.fn();
    const removed = vi.fn();
    let stopRemoved = () => {};
    let stopLate = () => {};
    const stopFirst = listen("restart-requested-event", () => {
      stopRemoved();
      stopLate = listen("restart-requested-event", late);
    });
    stopRemoved = listen("restart-requested-event", removed);

    dispatch("restart-requested-event", null);
    expect(removed).not.toHaveBeenCalled();
    expect(late).not.toHaveBeenCalled();
    stopFirst();
    dispatch("restart-requested-event", null);
    expect(late).toHaveBeenCalledTimes(1);
    stopLate();
  });

  it("are heard once by a once-listener, which can also be cancelled before", () => {
    const heard = vi.fn();
    once("cropper-open-event", heard);
    dispatch("cropper-open-event", 1);
    dispatch("cropper-open-event", 2);
    expect(heard.mock.calls).toEqual([[{ event: "cropper-open-event", payload: 1 }]]);

    const cancelled = vi.fn();
    once("cropper-open-event", cancelled)();
    dispatch("cropper-open-event", 3);
    expect(cancelled).not.toHaveBeenCalled();
  });
});

describe("windowLabel", () => {
  it.each([
    ["logs", "logs"],
    ["cropper", "cropper"],
    [undefined, "main"],
    ["", "main"],
  ])("reads %j as %s", (given, expected) => {
    if (given !== undefined) window.__VO_WINDOW_LABEL__ = given;
    expect(windowLabel()).toBe(expected);
  });
});
