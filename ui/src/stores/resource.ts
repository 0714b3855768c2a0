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
  set: (data: T[]) => void;
  reset: () => void;
}

export type Resource<T> = UseBoundStore<StoreApi<ResourceState<T>>>;

export function createResource<T>(loader: () => Promise<T[]>, errorLabel: string): Resource<T> {
  let generation = 0;
  // Counts every change of the list, so a refresh that ends after one does not undo it.
  let writes = 0;
  return create<ResourceState<T>>()((set, get) => ({
    data: null,
    loading: false,
    error: null,
    load: async () => {
      const mine = ++generation;
      set({ loading: true, error: null });
      try {
        const data = await loader();
        // A newer load (after a scope change) wins over an older one that ends later.
        if (mine === generation) {
          writes += 1;
          set({ data, loading: false });
        }
      } catch (error) {
        if (mine !== generation) return;
        set({ error: errorMessage(error), loading: false });
        reportError(errorLabel, error, { toast: false });
      }
    },
    refresh: async () => {
      const before = get();
      if (before.loading || before.data === null) return;
      const seen = writes;
      let data: T[];
      try {
        data = await loader();
      } catch {
        return;
      }
      const now = get();
      if (seen !== writes || now.loading || now.data === null) return;
      const same = JSON.stringify(data) === JSON.stringify(now.data);
      if (same && now.error === null) return;
      writes += 1;
      set({ data: same ? now.data : data, error: null });
    },
    set: (data) => {
      writes += 1;
      set({ data });
    },
    reset: () => {
      writes += 1;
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
