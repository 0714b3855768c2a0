// The texts a failed browser sign-in shows, by the code the service reports (matched in upper case).
export const SIGN_IN_ERROR_TEXTS: Readonly<Record<string, string>> = {
  PROVIDER_DENIED: "Sign-in was cancelled.",
  PROVIDER_ERROR: "The identity provider returned an error. Please try again.",
  INVALID_STATE: "This sign-in link is no longer valid. Please try again.",
  STATE_EXPIRED: "Your sign-in session expired. Please try again.",
  AUTH_FAILED: "Could not complete sign-in. Please try again.",
  ACCOUNT_LINK_CONFLICT: "This email is already linked to a different sign-in method.",
  EMAIL_UNVERIFIED: "Please verify your email with your sign-in provider before continuing.",
  VALIDATION_ERROR: "Sign-in request was rejected by the server. Please update the desktop app and try again.",
  RATE_LIMITED: "Too many sign-in attempts. Please wait a moment and try again.",
  INTERNAL: "An unexpected error occurred during sign-in. Please try again.",
};

/** The text shown for a failed sign-in: the table's, else the trimmed description, else the code. */
export function signInErrorText(code: string, description: string | null | undefined): string {
  const known = SIGN_IN_ERROR_TEXTS[code.toUpperCase()];
  if (known !== undefined) return known;
  const trimmed = (description ?? "").trim();
  return trimmed !== "" ? trimmed : `Sign-in failed (${code}).`;
}
