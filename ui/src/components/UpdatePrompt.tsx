import * as DialogPrimitive from "@radix-ui/react-dialog";
import { useEffect, useState } from "react";
import { reportError } from "../lib/errors";
import { useProgress } from "../stores/shell";
import { shouldAutoOpenPrompt, useUpdate } from "../stores/update";
import { Button, Spinner } from "./ui";

function windowVisibleAndFocused(): boolean {
  return document.visibilityState === "visible" && document.hasFocus();
}

function otherDialogOpen(): boolean {
  return document.querySelector('[role="dialog"], [role="alertdialog"]') !== null;
}

export function UpdatePrompt() {
  const update = useUpdate();
  const launchActive = useProgress((s) => s.launch !== null || s.preparation !== null);
  const [focusTick, setFocusTick] = useState(0);

  useEffect(() => {
    const bump = () => setFocusTick((n) => n + 1);
    window.addEventListener("focus", bump);
    document.addEventListener("visibilitychange", bump);
    return () => {
      window.removeEventListener("focus", bump);
      document.removeEventListener("visibilitychange", bump);
    };
  }, []);

  useEffect(() => {
    if (shouldAutoOpenPrompt(useUpdate.getState(), { windowVisibleAndFocused: windowVisibleAndFocused(), launchActive, otherDialogOpen: otherDialogOpen() })) {
      useUpdate.getState().openPrompt();
    }
  }, [update.phase, update.availableVersion, update.dismissedVersion, launchActive, focusTick]);

  const installing = update.promptInstalling;
  const install = async () => {
    useUpdate.setState({ promptInstalling: true });
    try {
      await useUpdate.getState().installAndRestart();
    } finally {
      useUpdate.setState({ promptInstalling: false });
    }
    const after = useUpdate.getState();
    if (after.phase === "error") {
      reportError("App update failed", new Error(after.error ?? ""), { description: after.error ?? undefined });
      after.dismissPrompt();
    }
  };

  return (
    <DialogPrimitive.Root open={update.promptOpen} onOpenChange={(open) => (!open && !installing ? update.dismissPrompt() : undefined)}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/60" />
        <DialogPrimitive.Content
          onEscapeKeyDown={(e) => {
            if (installing) e.preventDefault();
          }}
          onInteractOutside={(e) => e.preventDefault()}
          className="fixed left-1/2 top-1/2 z-50 w-[calc(100vw-3rem)] max-w-[380px] -translate-x-1/2 -translate-y-1/2 rounded-lg border border-white/10 bg-zinc-900 p-5 shadow-xl"
        >
          <DialogPrimitive.Title className="text-sm font-semibold">Update ready to install</DialogPrimitive.Title>
          <DialogPrimitive.Description className="mt-2 text-sm text-zinc-300">
            Vostrelle Desktop {update.availableVersion} has been downloaded.{" "}
            {update.phase === "downloaded" ? "Restart to install it." : "Restart to start using it."}
          </DialogPrimitive.Description>
          <p className="mt-2 text-xs text-zinc-400">The restart takes a few seconds. Any Houdini sessions you have open keep running.</p>
          {update.releaseNotes ? (
            <div tabIndex={0} aria-label="Release notes" className="mt-3 max-h-40 overflow-auto whitespace-pre-wrap rounded border border-white/10 bg-black/30 p-2 text-xs text-zinc-300">
              {update.releaseNotes}
            </div>
          ) : null}
          <div className="mt-4 flex justify-end gap-2">
            <Button variant="ghost" disabled={installing} onClick={update.dismissPrompt}>
              Later
            </Button>
            <Button variant="primary" disabled={installing} onClick={() => void install()}>
              {installing ? <Spinner label="Installing..." /> : "Install and restart"}
            </Button>
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
