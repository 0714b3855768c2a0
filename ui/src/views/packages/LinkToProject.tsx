import { useState } from "react";
import { commands } from "../../bindings";
import { notify } from "../../lib/notifications";
import { useDevPackages, useProjects, useTeamProjects } from "../../stores/data";
import { FormError, SELECT, useAction } from "../../components/forms";
import { Button } from "../../components/ui";
import { useLinks } from "./links";

/** Links a package folder to a project: as a dev package (built and staged on dev launches) or as a local package. */
export function LinkToProject({ path, name, onLinked }: { path: string; name: string; onLinked?: () => void }) {
  const projects = useProjects((s) => s.data) ?? [];
  const teamProjects = useTeamProjects((s) => s.data) ?? [];
  const targets = [...projects.map((p) => ({ id: p.id, name: p.name })), ...teamProjects.map((p) => ({ id: p.id, name: `${p.name} (${p.teamName ?? "team"})` }))];
  const [targetId, setTargetId] = useState("");
  const [kind, setKind] = useState<"dev" | "local">("dev");
  const link = useAction();
  const chosen = targetId || targets[0]?.id || "";
  if (targets.length === 0) return <p className="text-xs text-zinc-400">Create a project to link this package to it.</p>;
  return (
    <div className="space-y-2" data-testid="link-to-project">
      <div className="flex flex-wrap items-center gap-2">
        <select aria-label="Project" value={chosen} onChange={(e) => setTargetId(e.target.value)} className={`${SELECT} min-w-0 flex-1`}>
          {targets.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
        <select aria-label="Link as" value={kind} onChange={(e) => setKind(e.target.value as "dev" | "local")} className={SELECT}>
          <option value="dev">dev package</option>
          <option value="local">local package</option>
        </select>
        <Button
          variant="primary"
          disabled={link.busy || chosen === ""}
          onClick={() =>
            void link.run(async () => {
              if (kind === "dev") await commands.addDevPackage({ name, path, targetId: chosen });
              else await commands.addLocalPackage({ path, targetId: chosen });
              void useDevPackages.getState().load();
              useLinks.getState().invalidate(chosen);
              notify.success(`Linked ${name} to ${targets.find((t) => t.id === chosen)?.name ?? "the project"}`);
              onLinked?.();
            })
          }
        >
          Link to project
        </Button>
      </div>
      <FormError error={link.error} />
    </div>
  );
}
