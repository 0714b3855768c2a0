import { create, type StoreApi, type UseBoundStore } from "zustand";
import { errorMessage, reportError } from "../lib/errors";

// One list a view shows, with the four states every list has: loading, error, empty and content.

export interface ResourceState<T> {
  data: T[] | null;
  loading: boolean;
  error: string | null;
  /** Loads the list; a second call while one runs waits for nothing and loads again. */
  load: () => Promise<void>;
  /**
   * Reads a loaded list again without showing a load, for lists others change behind the window:
   * the list stays the same object when nothing changed, and a failure says nothing.
   */
  refresh: () => Promise<void>;
  /** Shows a list this window changed itself (a save, a deletion, a new order), newer than every list asked before. */
  set: (data: T[]) => void;
  /**
   * Notes a request whose answer is the whole list (the account's pull or push) as it goes out, and
   * returns what shows that answer, unless something newer shows by then.
   */
  asking: () => (data: T[]) => void;
  reset: () => void;
}

export type Resource<T> = UseBoundStore<StoreApi<ResourceState<T>>>;

export function createResource<T>(loader: () => Promise<T[]>, errorLabel: string): Resource<T> {
  let generation = 0;
  // Every request for the list and every change made here takes the next tick, and the list
  // remembers the tick of what it shows. An answer to a request asked before that tick is older
  // than what shows, whenever it arrives: a list asked before a save never puts back what the save
  // replaced, and an older list never replaces a newer one.
  let ticks = 0;
  let shownTick = 0;
  const isNewer = (asked: number) => asked > shownTick;
  return create<ResourceState<T>>()((set, get) => ({
    data: null,
    loading: false,
    error: null,
    load: async () => {
      const mine = ++generation;
      const asked = ++ticks;
      set({ loading: true, error: null });
      try {
        const data = await loader();
        // A newer load (after a scope change) wins over an older one that ends later.
        if (mine !== generation) return;
        if (!isNewer(asked)) {
          set({ loading: false });
          return;
        }
        shownTick = asked;
        set({ data, loading: false });
      } catch (error) {
        if (mine !== generation) return;
        set({ error: errorMessage(error), loading: false });
        reportError(errorLabel, error, { toast: false });
      }
    },
    refresh: async () => {
      const before = get();
      if (before.loading || before.data === null) return;
      const asked = ++ticks;
      let data: T[];
      try {
        data = await loader();
      } catch {
        return;
      }
      const now = get();
      if (!isNewer(asked) || now.loading || now.data === null) return;
      shownTick = asked;
      const same = JSON.stringify(data) === JSON.stringify(now.data);
      if (same && now.error === null) return;
      set({ data: same ? now.data : data, error: null });
    },
    set: (data) => {
      shownTick = ++ticks;
      set({ data });
    },
    asking: () => {
      const asked = ++ticks;
      return (data) => {
        if (!isNewer(asked)) return;
        shownTick = asked;
        set({ data });
      };
    },
    reset: () => {
      shownTick = ++ticks;
      generation += 1;
      set({ data: null, loading: false, error: null });
    },
  }));
}

export type ListStatus = "loading" | "error" | "empty" | "content";

/** Which of its four states a list is in. */
export function listStatus<T>(state: Pick<ResourceState<T>, "data" | "loading" | "error">): ListStatus {
  if (state.error !== null && !state.data?.length) return "error";
  if (state.data === null) return "loading";
  return state.data.length === 0 ? "empty" : "content";
}
