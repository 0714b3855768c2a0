import { create, type StoreApi, type UseBoundStore } from "zustand";
import { errorMessage, reportError } from "../lib/errors";

// One list a view shows, with the four states every list has: loading, error, empty and content.

export interface ResourceState<T> {
  data: T[] | null;
  loading: boolean;
  error: string | null;
  /** Loads the list; a second call while one runs waits for nothing and loads again. */
  load: () => Promise<void>;
  set: (data: T[]) => void;
  reset: () => void;
}

export type Resource<T> = UseBoundStore<StoreApi<ResourceState<T>>>;

export function createResource<T>(loader: () => Promise<T[]>, errorLabel: string): Resource<T> {
  let generation = 0;
  return create<ResourceState<T>>()((set) => ({
    data: null,
    loading: false,
    error: null,
    load: async () => {
      const mine = ++generation;
      set({ loading: true, error: null });
      try {
        const data = await loader();
        // A newer load (after a scope change) wins over an older one that ends later.
        if (mine === generation) set({ data, loading: false });
      } catch (error) {
        if (mine !== generation) return;
        set({ error: errorMessage(error), loading: false });
        reportError(errorLabel, error, { toast: false });
      }
    },
    set: (data) => set({ data }),
    reset: () => {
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
