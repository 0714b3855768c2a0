import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { GeneratedAvatar } from "./components/Avatar";
import { StatusLine } from "./components/StatusLine";
import { notify } from "./lib/notifications";
import { useEvent } from "./lib/useEvent";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  notify.dismiss();
});

const render = (element: React.ReactElement) => act(() => root.render(element));

describe("page choice by window label", () => {
  it.each([
    ["main", "main"],
    ["cropper", "cropper"],
    ["logs", "logs"],
    ["anything-else", "main"],
  ])("window %j shows the %s page", async (label, page) => {
    render(<App label={label} />);
    // The secondary windows' pages arrive as chunks of their own.
    for (const until = Date.now() + 20_000; Date.now() < until && !container.querySelector("[data-page]"); ) {
      await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
    }
    expect(container.querySelectorAll("[data-page]")).toHaveLength(1);
    expect(container.querySelector("[data-page]")?.getAttribute("data-page")).toBe(page);
  });
});

describe("status line", () => {
  it("shows the current notification, runs its action and then dismisses it", () => {
    const onClick = vi.fn();
    render(<StatusLine />);
    act(() => void notify.error("Failed to launch", { description: "Houdini not found", action: { label: "Open logs", onClick } }));
    expect(container.textContent).toContain("Failed to launch");
    expect(container.textContent).toContain("Houdini not found");

    const button = [...container.querySelectorAll("button")].find((b) => b.textContent === "Open logs");
    act(() => button?.click());
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(container.textContent).not.toContain("Failed to launch");
  });
});

describe("generated avatar", () => {
  it("clips an account to a circle and an organization to a rounded square", () => {
    render(
      <>
        <GeneratedAvatar id="acme" kind="account" />
        <GeneratedAvatar id="acme" kind="organization" />
      </>,
    );
    const [account, org] = [...container.querySelectorAll("svg")];
    expect(account?.querySelector("clipPath > circle")).not.toBeNull();
    expect(org?.querySelector("clipPath > rect")?.getAttribute("rx")).toBe("8");
    // Each picture refers to its own clip path.
    const ids = [account, org].map((svg) => svg?.querySelector("clipPath")?.id);
    expect(new Set(ids).size).toBe(2);
    expect(org?.querySelector("g")?.getAttribute("clip-path")).toBe(`url(#${ids[1]})`);
  });
});

describe("useEvent", () => {
  function LastLine({ label }: { label: string }) {
    useEvent("dev-build-line", (e) => {
      container.dataset.last = `${label}:${e.payload.text}`;
    });
    return null;
  }

  it("calls the latest handler while mounted and stops listening on unmount", () => {
    const dispatch = (text: string) => act(() => window.__VO_DISPATCH_EVENT__!("dev-build-line", { stream: "info", text, seq: 1 }));
    render(<LastLine label="a" />);
    dispatch("one");
    expect(container.dataset.last).toBe("a:one");
    render(<LastLine label="b" />);
    dispatch("two");
    expect(container.dataset.last).toBe("b:two");
    render(<></>);
    dispatch("three");
    expect(container.dataset.last).toBe("b:two");
  });
});
