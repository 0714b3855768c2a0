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

describe("a list asked before a change made here", () => {
  // Each way the list is asked (a quiet refresh's is above): its request goes out, the window
  // saves a row, then the request answers with the list as it was before the save.
  const ASKED: [string, (store: ReturnType<typeof list>) => Promise<void>][] = [
    [
      "a load",
      async ({ store, hold }) => {
        const release = hold();
        const loading = store.getState().load();
        store.getState().set([{ id: "saved" }]);
        release();
        await loading;
      },
    ],
    [
      "the account's pull or push",
      async ({ store }) => {
        const show = store.getState().asking();
        store.getState().set([{ id: "saved" }]);
        show([{ id: "before" }]);
      },
    ],
  ];

  it.each(ASKED)("%s answering after the save leaves the saved list", async (_, askThenSave) => {
    const fixture = list();
    await fixture.store.getState().load();
    fixture.answer([{ id: "before" }]);
    await askThenSave(fixture);
    expect(fixture.store.getState()).toMatchObject({ data: [{ id: "saved" }], loading: false, error: null });
    // A list asked after the save is shown.
    await fixture.store.getState().load();
    expect(fixture.store.getState().data).toEqual([{ id: "before" }]);
  });

  it("an older list answering after a newer one leaves the newer", async () => {
    const { store, answer, hold } = list();
    answer([{ id: "older" }]);
    const release = hold();
    const loading = store.getState().load();
    const show = store.getState().asking();
    show([{ id: "newer" }]);
    release();
    await loading;
    expect(store.getState()).toMatchObject({ data: [{ id: "newer" }], loading: false });
  });
});
