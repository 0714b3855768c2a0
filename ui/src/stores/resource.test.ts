import { describe, expect, it } from "vitest";
import { createResource } from "./resource";

// A list whose loader answers with what `answer` holds, or waits for `gate` first.
function list() {
  let answer: { id: string }[] = [{ id: "a" }];
  let gate: Promise<void> | null = null;
  const store = createResource(async () => {
    if (gate) await gate;
    return answer.map((row) => ({ ...row }));
  }, "Failed to load");
  return {
    store,
    answer: (rows: { id: string }[]) => (answer = rows),
    hold: () => {
      let open = () => {};
      gate = new Promise<void>((resolve) => (open = resolve));
      return () => {
        gate = null;
        open();
      };
    },
  };
}

describe("a quiet refresh of a list", () => {
  it("keeps the same list when nothing changed and takes a changed one", async () => {
    const { store, answer } = list();
    await store.getState().load();
    const first = store.getState().data;
    await store.getState().refresh();
    expect(store.getState().data).toBe(first);
    answer([{ id: "a" }, { id: "b" }]);
    await store.getState().refresh();
    expect(store.getState().data).toEqual([{ id: "a" }, { id: "b" }]);
  });

  it("does not load a list never loaded, and never undoes a change made while it ran", async () => {
    const { store, answer, hold } = list();
    await store.getState().refresh();
    expect(store.getState().data).toBeNull();

    await store.getState().load();
    answer([{ id: "old" }]);
    const release = hold();
    const refreshing = store.getState().refresh();
    store.getState().set([{ id: "newer" }]);
    release();
    await refreshing;
    expect(store.getState().data).toEqual([{ id: "newer" }]);
  });
});
