import { create } from "zustand";
import { commands, events, type CredentialsUser, type FullUserProfile, type UserLibraryItem } from "../bindings";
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
  /**
   * Set while the stored sign-in has not been confirmed by the service because it could not be
   * reached: the user works signed in as stored, and this holds the failure's message.
   */
  unconfirmed: string | null;

  startupCheck: () => Promise<void>;
  /** Asks the service again about the stored sign-in; a refusal signs out, no answer keeps it. */
  recheckSession: () => Promise<void>;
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

// The 4xx answers to a refresh that a proxy, a gateway or a rate limit gives in the service's place
// (not found, proxy sign-in, request time-out, too many requests): they say nothing of the token.
const PASSING_REFRESH_STATUSES = new Set([404, 407, 408, 429]);

/**
 * Whether the refresh endpoint's answer with this status turns the refresh token down, by the
 * status alone and as the backend's own refresh decides: any status 400 to 499 but the four above.
 */
export function refreshRefused(status: number): boolean {
  return status >= 400 && status <= 499 && !PASSING_REFRESH_STATUSES.has(status);
}

/**
 * Whether a failed check of the stored sign-in means the service refused it, or only that it
 * could not be asked. Only the service's own refusal is a reason to drop the stored credentials:
 * "unauthorized" (the refresh command's and every call's answer to a refused refresh), a refresh
 * answered with a status that refuses the token whatever its body, or the profile answered 401 or
 * 403. A proxy's or a rate limit's answer in the service's place, a transport failure, a time-out,
 * a 5xx or an unreadable reply says nothing about the sign-in.
 */
export function refusesSession(error: unknown, step: "refresh" | "profile"): boolean {
  if (error === null || typeof error !== "object") return false;
  const { code, status } = error as { code?: unknown; status?: unknown };
  if (code === "unauthorized") return true;
  if (typeof status !== "number") return false;
  if (step === "refresh") return refreshRefused(status);
  return status === 401 || status === 403;
}

/**
 * Whether `get_credentials` failed because the stored file was read but holds no sign-in record
 * ("Failed to parse credentials: …"), rather than because it could not be read at all ("Failed to
 * read credentials file: …"). Both come as "internal_error"; the command's message tells them apart.
 */
function isDamagedCredentials(error: unknown): boolean {
  if (error === null || typeof error !== "object") return false;
  const { code, message } = error as { code?: unknown; message?: unknown };
  return code === "internal_error" && typeof message === "string" && message.startsWith("Failed to parse credentials: ");
}

type SessionCheck = { profile: FullUserProfile } | { refused: boolean; error: unknown };

/** Trades the stored refresh token for a new pair, then asks who is signed in. */
async function checkStoredSession(): Promise<SessionCheck> {
  try {
    await commands.authRefreshToken();
  } catch (error) {
    return { refused: refusesSession(error, "refresh"), error };
  }
  try {
    return { profile: await commands.userGetProfile() };
  } catch (error) {
    return { refused: refusesSession(error, "profile"), error };
  }
}

/** The profile the window shows from the stored credentials until the service confirms them. */
export function storedProfile(user: CredentialsUser): FullUserProfile {
  return {
    id: user.id,
    email: user.email,
    username: user.username,
    name: null,
    avatarUrl: user.avatarUrl,
    bio: null,
    portfolioUrl: null,
    isCreator: null,
    creatorId: null,
    createdAt: null,
    updatedAt: null,
  };
}

async function clearStaleCredentials(error: unknown): Promise<void> {
  reportError("Auth check failed; clearing stale credentials", error, { toast: false });
  try {
    await commands.clearCredentials();
  } catch (clearError) {
    reportError("Failed to clear stale credentials after auth check", clearError, { toast: false });
  }
}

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
  unconfirmed: null,

  startupCheck: async () => {
    try {
      let credentials;
      try {
        credentials = await commands.getCredentials();
      } catch (error) {
        set({ signedIn: false, profile: null });
        if (isDamagedCredentials(error)) {
          // Read whole but no record: there is no sign-in in it to keep.
          await clearStaleCredentials(error);
        } else {
          // A file that could not be read may hold a good sign-in (descriptors ran out, a permission
          // changed): nothing is deleted, and the next start reads it again.
          reportError("Could not read the stored sign-in", error);
        }
        return;
      }
      if (!credentials) {
        set({ signedIn: false });
        return;
      }
      const check = await checkStoredSession();
      if ("profile" in check) {
        set({ signedIn: true, profile: check.profile, unconfirmed: null });
      } else if (check.refused) {
        set({ signedIn: false, profile: null });
        await clearStaleCredentials(check.error);
      } else {
        // The service did not answer: the user stays signed in as stored, and the window says so.
        reportError("Auth check could not reach the Vostrelle service; keeping the stored sign-in", check.error, { toast: false });
        set({ signedIn: true, profile: storedProfile(credentials.user), unconfirmed: errorMessage(check.error) });
      }
    } finally {
      set({ loading: false });
    }
  },

  recheckSession: async () => {
    const check = await checkStoredSession();
    if ("profile" in check) {
      set({ profile: check.profile, unconfirmed: null });
    } else if (check.refused) {
      reportError("Auth check failed; clearing stale credentials", check.error, { toast: false });
      await get().signOut();
    } else {
      set({ unconfirmed: errorMessage(check.error) });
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
    set({ profile: null, library: [], signedIn: false, error: null, unconfirmed: null });
    get().stopSessionRefresh();
    try {
      await commands.clearCredentials();
    } catch (error) {
      reportError("Failed to clear credentials", error, { toast: false });
    }
  },

  fetchProfile: async () => {
    const profile = await runInStore(useAccount, () => commands.userGetProfile(), { errorLabel: "Failed to fetch profile" });
    // The service answering who is signed in confirms the stored sign-in.
    if (profile) set({ profile, unconfirmed: null });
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
      if (get().unconfirmed !== null) await get().fetchProfile();
    } catch (error) {
      // Only the service refusing the session counts towards signing out: a user who works
      // without the network stays signed in until the service answers again.
      if (!refusesSession(error, "refresh")) {
        set({ error: `Session refresh failed: ${errorMessage(error)}` });
        return;
      }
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
