import { create } from "zustand";
import { commands, events, type FullUserProfile, type UserLibraryItem } from "../bindings";
import { errorMessage, reportError, runInStore } from "../lib/errors";
import { openUrl } from "../lib/plugins";
import { signInErrorText } from "../lib/signInErrors";

export const SIGN_IN_TIMEOUT_MS = 300_000;
export const SESSION_REFRESH_INTERVAL_MS = 900_000;
export const SESSION_REFRESH_MAX_FAILURES = 3;

interface AccountState {
  signedIn: boolean;
  loading: boolean;
  signingIn: boolean;
  error: string | null;
  profile: FullUserProfile | null;
  library: UserLibraryItem[];
  libraryLoading: boolean;
  refreshFailures: number;

  startupCheck: () => Promise<void>;
  signIn: () => Promise<void>;
  signOut: () => Promise<void>;
  fetchProfile: () => Promise<void>;
  fetchLibrary: () => Promise<void>;
  clearError: () => void;
  /** One tick of the session refresh; exported for the timer and for tests. */
  refreshOnce: () => Promise<void>;
  startSessionRefresh: () => void;
  stopSessionRefresh: () => void;
}

let refreshTimer: ReturnType<typeof setInterval> | undefined;

/** The name the UI shows for a profile: its user name, else its name, else its e-mail address. */
export function displayName(profile: FullUserProfile | null): string {
  if (!profile) return "";
  return profile.username || profile.name || profile.email;
}

export const useAccount = create<AccountState>()((set, get) => ({
  signedIn: false,
  loading: true,
  signingIn: false,
  error: null,
  profile: null,
  library: [],
  libraryLoading: false,
  refreshFailures: 0,

  startupCheck: async () => {
    try {
      const credentials = await commands.getCredentials();
      if (!credentials) {
        set({ signedIn: false });
        return;
      }
      await commands.authRefreshToken();
      const profile = await commands.userGetProfile();
      set({ signedIn: true, profile });
    } catch (error) {
      reportError("Auth check failed; clearing stale credentials", error, { toast: false });
      set({ signedIn: false, profile: null });
      try {
        await commands.clearCredentials();
      } catch (clearError) {
        reportError("Failed to clear stale credentials after auth check", clearError, { toast: false });
      }
    } finally {
      set({ loading: false });
    }
  },

  signIn: async () => {
    set({ signingIn: true, error: null });
    const stops: Array<() => void> = [];
    let timeout: ReturnType<typeof setTimeout> | undefined;
    try {
      const finished = new Promise<void>((resolve, reject) => {
        stops.push(events.listen("auth-success-event", () => resolve()));
        stops.push(events.listen("o-auth-error", (e) => reject(new Error(signInErrorText(e.payload.code, e.payload.description)))));
        timeout = setTimeout(() => reject(new Error("Authentication timed out. Please try again.")), SIGN_IN_TIMEOUT_MS);
      });
      // A failure before the wait leaves the wait unobserved; keep it from surfacing as unhandled.
      finished.catch(() => {});
      const url = await commands.authLoginInitiate();
      await openUrl(url);
      await finished;
      const profile = await commands.userGetProfile();
      set({ signedIn: true, profile, error: null });
    } catch (error) {
      set({ error: errorMessage(error, "Login failed") });
      throw error;
    } finally {
      if (timeout !== undefined) clearTimeout(timeout);
      for (const stop of stops) stop();
      set({ signingIn: false });
    }
  },

  signOut: async () => {
    set({ profile: null, library: [], signedIn: false, error: null });
    get().stopSessionRefresh();
    try {
      await commands.clearCredentials();
    } catch (error) {
      reportError("Failed to clear credentials", error, { toast: false });
    }
  },

  fetchProfile: async () => {
    const profile = await runInStore(useAccount, () => commands.userGetProfile(), { errorLabel: "Failed to fetch profile" });
    if (profile) set({ profile });
  },

  fetchLibrary: async () => {
    const library = await runInStore(useAccount, () => commands.userGetLibrary(), {
      loading: "libraryLoading",
      errorLabel: "Failed to fetch library",
    });
    if (library) set({ library });
  },

  clearError: () => set({ error: null }),

  refreshOnce: async () => {
    try {
      await commands.authRefreshToken();
      set({ refreshFailures: 0, error: null });
    } catch (error) {
      const failures = get().refreshFailures + 1;
      set({ refreshFailures: failures, error: `Session refresh failed (${failures}/${SESSION_REFRESH_MAX_FAILURES}): ${errorMessage(error)}` });
      if (failures >= SESSION_REFRESH_MAX_FAILURES) {
        get().stopSessionRefresh();
        await get().signOut();
      }
    }
  },

  startSessionRefresh: () => {
    get().stopSessionRefresh();
    set({ refreshFailures: 0 });
    refreshTimer = setInterval(() => void get().refreshOnce(), SESSION_REFRESH_INTERVAL_MS);
  },

  stopSessionRefresh: () => {
    if (refreshTimer !== undefined) clearInterval(refreshTimer);
    refreshTimer = undefined;
  },
}));
