import { useEffect, useState } from "react";
import { commands, type HoudiniInstallation } from "../../bindings";
import { errorMessage } from "../../lib/errors";
import { notify } from "../../lib/notifications";
import { pickFolder } from "../../lib/plugins";
import { useInstallations } from "../../stores/data";
import { FormError, useAction } from "../../components/forms";
import { Button, Chip, Dialog, Spinner } from "../../components/ui";

/** The folder that holds an installation: the search path that finds it. */
export function parentFolder(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  if (cut < 0) return trimmed || "/";
  return cut === 0 ? "/" : trimmed.slice(0, cut);
}

/** Locate an existing install: a folder is checked, what it holds is said, and its parent joins the search paths. */
export function LocateInstallDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [path, setPath] = useState<string | null>(null);
  const [found, setFound] = useState<HoudiniInstallation | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const add = useAction();
  useEffect(() => {
    if (open) return;
    setPath(null);
    setFound(null);
    setError(null);
  }, [open]);
  const choose = async () => {
    setError(null);
    setFound(null);
    try {
      const picked = await pickFolder("Choose a Houdini installation folder");
      if (!picked) return;
      setPath(picked);
      setChecking(true);
      setFound(await commands.validateHoudiniInstallation({ path: picked }));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setChecking(false);
    }
  };
  const searchPath = found ? parentFolder(found.path) : null;
  return (
    <Dialog open={open} onOpenChange={(o) => (o ? undefined : onClose())} title="Locate an existing install">
      <div className="space-y-3 p-4 text-xs" data-testid="locate-houdini">
        <p className="text-zinc-300">Choose the folder Houdini is installed in (the one that holds bin/houdini).</p>
        <Button variant="primary" autoFocus onClick={() => void choose()} disabled={checking}>
          {path ? "Choose another folder…" : "Choose folder…"}
        </Button>
        {path ? (
          <p className="truncate font-mono text-zinc-400" title={path}>
            {path}
          </p>
        ) : null}
        {checking ? <Spinner label="Checking the folder…" /> : null}
        <FormError error={error} />
        {found ? (
          <div className="space-y-2 rounded border border-white/10 bg-black/30 p-2" role="status">
            <p className="text-sm">
              Houdini {found.version} <Chip tone={found.isValid ? "accent" : "danger"}>{found.isValid ? "complete" : "incomplete"}</Chip>
            </p>
            <p className="text-zinc-400">
              Build {found.buildNumber || "unknown"} · {found.platform}
              {found.isValid ? "" : " · its programs are missing, so projects cannot launch it"}
            </p>
          </div>
        ) : null}
        <FormError error={add.error} />
        {found && searchPath ? (
          <div className="flex justify-end">
            <Button
              variant="primary"
              disabled={add.busy}
              onClick={() =>
                void add.run(async () => {
                  const paths = await commands.getHoudiniSearchPaths();
                  if (!paths.includes(searchPath)) await commands.setHoudiniSearchPaths({ paths: [...paths, searchPath] });
                  await useInstallations.getState().load();
                  notify.success(`Houdini ${found.version} added`, { description: `Searching ${searchPath}` });
                  onClose();
                })
              }
            >
              Add {searchPath} to the search paths
            </Button>
          </div>
        ) : null}
      </div>
    </Dialog>
  );
}
