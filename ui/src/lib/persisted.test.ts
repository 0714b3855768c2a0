import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { persistedRecord } from "./persisted";

type Scope = { kind: "personal" } | { kind: "organization"; slug: string };
interface ScopeHolder {
  scope: Scope;
  organizations: string[];
  setScope: (scope: Scope) => void;
}

// A holder built the way the main window's scope holder is: only "scope" is persisted.
const makeScopeHolder = () =>
  create<ScopeHolder>()(
    persist(
      (set) => ({
        scope: { kind: "personal" },
        organizations: [],
        setScope: (scope) => set({ scope }),
      }),
      persistedRecord<ScopeHolder, "vostrelle-scope">("vostrelle-scope"),
    ),
  );

const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? "null");

beforeEach(() => localStorage.clear());
afterEach(() => localStorage.clear());

describe("persisted records", () => {
  it("are written after every change as {state, version} holding only the record's own fields", () => {
    const holder = makeScopeHolder();
    holder.getState().setScope({ kind: "organization", slug: "acme" });
    expect(stored("vostrelle-scope")).toEqual({ state: { scope: { kind: "organization", slug: "acme" } }, version: 2 });
  });

  it("are laid over the initial values when the page starts", () => {
    localStorage.setItem("vostrelle-scope", JSON.stringify({ state: { scope: { kind: "organization", slug: "acme" } }, version: 2 }));
    const holder = makeScopeHolder();
    expect(holder.getState().scope).toEqual({ kind: "organization", slug: "acme" });
    expect(holder.getState().organizations).toEqual([]);
  });

  it.each([
    ["an older version", 1],
    ["a newer version", 3],
  ])("of %s are not used, and the console says why", (_, version) => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem("vostrelle-scope", JSON.stringify({ state: { scope: { kind: "organization", slug: "acme" } }, version }));
    const holder = makeScopeHolder();
    expect(holder.getState().scope).toEqual({ kind: "personal" });
    expect(consoleError).toHaveBeenCalledWith("State loaded from storage couldn't be migrated since no migrate function was provided");
  });

  it("never let stored members replace a holder's actions or add fields", () => {
    localStorage.setItem(
      "vostrelle-scope",
      JSON.stringify({ state: { scope: { kind: "personal" }, setScope: 1, organizations: ["evil"], extra: true }, version: 2 }),
    );
    const holder = makeScopeHolder();
    expect(typeof holder.getState().setScope).toBe("function");
    expect(holder.getState().organizations).toEqual([]);
    expect("extra" in holder.getState()).toBe(false);
  });

  it.each([
    ["text that is not JSON", "{oops"],
    ["a state that is not an object", JSON.stringify({ state: "personal", version: 2 })],
    ["JSON null", "null"],
  ])("of unreadable form (%s) leave the initial values", (_, text) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    localStorage.setItem("vostrelle-scope", text);
    expect(makeScopeHolder().getState().scope).toEqual({ kind: "personal" });
  });

  it("that cannot be stored leave the page working with its state in memory", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const holder = makeScopeHolder();
    vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(() => holder.getState().setScope({ kind: "organization", slug: "acme" })).not.toThrow();
    expect(holder.getState().scope).toEqual({ kind: "organization", slug: "acme" });
    expect(warn).toHaveBeenCalled();
  });
});
