import { useEffect } from "react";
import { reportError } from "../lib/errors";
import { quitApp } from "../lib/plugins";
import { useAccount } from "../stores/account";
import { Button, Spinner } from "./ui/basic";

export function Wordmark() {
  return <span className="text-base font-semibold tracking-wide text-zinc-100">Vostrelle</span>;
}

export function SignInScreen() {
  const signingIn = useAccount((s) => s.signingIn);
  const error = useAccount((s) => s.error);

  // Each new sign-in error is reported once, then cleared.
  useEffect(() => {
    if (!error) return;
    reportError("Sign in failed", new Error(error), { description: error });
    useAccount.getState().clearError();
  }, [error]);

  return (
    <main className="flex flex-1 flex-col items-center justify-center p-6">
      <div className="w-full max-w-sm rounded-xl border border-white/10 bg-zinc-900/80 p-8 text-center shadow-xl">
        <div className="flex items-center justify-center gap-2">
          <h1>
            <Wordmark />
          </h1>
          <span className="rounded bg-indigo-500/20 px-1.5 py-0.5 text-xs font-medium text-indigo-200">Beta</span>
        </div>
        {signingIn ? (
          <div className="mt-6 flex flex-col items-center gap-2 text-sm">
            <Spinner label="Signing you in..." />
            <p className="text-xs text-zinc-400">Complete sign-in in your browser</p>
            <Button
              className="mt-4"
              onClick={() => {
                useAccount.getState().clearError();
                window.location.reload();
              }}
            >
              Cancel
            </Button>
          </div>
        ) : (
          <>
            <p className="mt-3 text-sm text-zinc-400">Sign in to manage your Houdini environments</p>
            <Button variant="primary" data-testid="sign-in" className="mt-6 w-full py-2 text-sm" onClick={() => void useAccount.getState().signIn().catch(() => {})}>
              Sign in with Vostrelle
            </Button>
          </>
        )}
      </div>
      {/* Closing the window only hides it, and without a tray host nothing else offers Quit. */}
      <Button
        variant="ghost"
        className="mt-4"
        aria-keyshortcuts="Control+Q"
        onClick={() => void quitApp().catch((e: unknown) => reportError("Failed to quit", e))}
      >
        Quit Vostrelle
        <span aria-hidden="true" className="text-zinc-400">
          Ctrl+Q
        </span>
      </Button>
    </main>
  );
}
