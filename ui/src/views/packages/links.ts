import { create } from "zustand";

// A counter per project that rises when its local or dev links change, so its list loads again.
interface LinksState {
  versions: Record<string, number>;
  invalidate: (targetId: string) => void;
}

export const useLinks = create<LinksState>()((set) => ({
  versions: {},
  invalidate: (targetId) => set((s) => ({ versions: { ...s.versions, [targetId]: (s.versions[targetId] ?? 0) + 1 } })),
}));
