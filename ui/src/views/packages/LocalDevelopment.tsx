import { useCallback, useEffect, useState } from "react";
import { commands, type PackageScriptsSource } from "../../bindings";
import { errorMessage, reportError } from "../../lib/errors";
import { notify } from "../../lib/notifications";
import { pickFolder } from "../../lib/plugins";
import { useDevPackages, useProjects, useTeamProjects } from "../../stores/data";
import type { ListStatus } from "../../stores/resource";
import { useNavigation } from "../../stores/shell";
import { SELECT } from "../../components/forms";
import { Button, Chip, Confirm, ListStates, Menu, OutcomeRow } from "../../components/ui";
import { failedAt, useOutcomes } from "../../stores/outcomes";
import { useLinks } from "./links";
import { PackageScriptsDialog } from "./PackageScriptsDialog";

interface Link {
  kind: "dev" | "local";
  name: string;
  path: string;
}

/** The package folders linked to one project: dev packages (built and staged on dev launches) and local packages. */
export function LocalDevelopment() {
  const projects = useProjects((s) => s.data) ?? [];
  const teamProjects = useTeamProjects((s) => s.data) ?? [];
  const allDev = useDevPackages();
  const refresh = useNavigation((s) => s.refreshCounter);
  const targets = [...projects.map((p) => ({ id: p.id, name: p.name })), ...teamProjects.map((p) => ({ id: p.id, name: p.name }))];
  const linkedCount = (id: string) => (allDev.data ?? []).filter((d) => d.targetId === id).length;
  const [chosen, setChosen] = useState<string | null>(null);
  const targetId = chosen ?? targets.find((t) => linkedCount(t.id) > 0)?.id ?? targets[0]?.id ?? null;
  const version = useLinks((s) => (targetId ? (s.versions[targetId] ?? 0) : 0));
  const [links, setLinks] = useState<Link[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<Link | null>(null);
  const [scripts, setScripts] = useState<{ source: PackageScriptsSource; title: string } | null>(null);

  const load = useCallback(() => {
    if (!targetId) return;
    setError(null);
    setLinks(null);
    Promise.all([commands.listDevPackages({ targetId }), commands.listLocalPackages({ targetId })]).then(
      ([dev, local]) => setLinks([...dev.map((d) => ({ kind: "dev" as const, name: d.name, path: d.path })), ...local.map((l) => ({ kind: "local" as const, name: l.name, path: l.path }))]),
      (e: unknown) => setError(errorMessage(e)),
    );
  }, [targetId]);
  useEffect(load, [load, version, refresh]);

  const changed = () => {
    if (targetId) useLinks.getState().invalidate(targetId);
    void useDevPackages.getState().load();
  };
  const add = async (kind: "dev" | "local") => {
    if (!targetId) return;
    try {
      const path = await pickFolder(kind === "dev" ? "Choose a package folder to develop" : "Choose a package folder");
      if (!path) return;
      if (kind === "dev") {
        const info = await commands.quarnValidateLocalPackage({ path });
        await commands.addDevPackage({ name: info.identifier || info.name, path, targetId });
      } else {
        await commands.addLocalPackage({ path, targetId });
      }
      changed();
    } catch (e) {
      reportError(kind === "dev" ? "Failed to add the dev package" : "Failed to add the local package", e);
    }
  };
  const linkKey = (link: Link) => `link:${targetId ?? ""}:${link.kind}:${link.name}`;
  const remove = async (link: Link) => {
    if (!targetId) return;
    useOutcomes.getState().clear(linkKey(link));
    const before = links;
    setLinks((l) => l?.filter((x) => !(x.kind === link.kind && x.name === link.name)) ?? null);
    try {
      if (link.kind === "dev") await commands.removeDevPackage({ name: link.name, targetId });
      else await commands.removeLocalPackage({ name: link.name, targetId });
      notify.success(`Unlinked ${link.name}`);
      changed();
    } catch (e) {
      setLinks(before);
      failedAt(linkKey(link), "Could not unlink", e);
    }
  };
  const openFolder = (link: Link) => {
    const work = link.kind === "dev" ? commands.openDevPackageDir({ name: link.name }) : commands.openLocalPackageDir({ name: link.name, targetId: targetId ?? "" });
    work.catch((e: unknown) => failedAt(linkKey(link), "Could not open the folder", e));
  };

  if (targets.length === 0) {
    return (
      <p data-state="empty" className="rounded-lg border border-dashed border-white/10 p-4 text-center text-xs text-zinc-400">
        Create a project, then link package folders to it to test local changes.
      </p>
    );
  }
  const status: ListStatus = allDev.error && !allDev.data ? "error" : error ? "error" : links === null ? "loading" : links.length === 0 ? "empty" : "content";
  const targetName = targets.find((t) => t.id === targetId)?.name ?? "this project";
  const addButtons = (
    <div className="flex gap-2">
      <Button onClick={() => void add("dev")}>Add dev package…</Button>
      <Button variant="ghost" onClick={() => void add("local")}>
        Add local package…
      </Button>
    </div>
  );
  return (
    <div className="space-y-2" data-testid="local-development">
      <div className="flex items-center gap-2">
        <label htmlFor="links-project" className="text-xs text-zinc-400">
          Project
        </label>
        <select id="links-project" value={targetId ?? ""} onChange={(e) => setChosen(e.target.value)} className={`${SELECT} min-w-0 flex-1`}>
          {targets.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
              {linkedCount(t.id) > 0 ? ` · ${linkedCount(t.id)} dev` : ""}
            </option>
          ))}
        </select>
      </div>
      <ListStates
        status={status}
        error={error ?? allDev.error}
        onRetry={() => {
          void useDevPackages.getState().load();
          load();
        }}
        label="development packages"
        empty={`Link a package folder to ${targetName} to test your local changes on a dev launch.`}
        emptyAction={addButtons}
      >
        <ul className="space-y-1" aria-label={`Packages linked to ${targetName}`}>
          {(links ?? []).map((link) => (
            <OutcomeRow key={`${link.kind}:${link.name}`} outcomeKey={linkKey(link)}>
              <span className="min-w-0 flex-1">
                <span className="flex items-center gap-1.5">
                  <span className="font-mono">{link.name}</span>
                  <Chip tone={link.kind === "dev" ? "accent" : "neutral"}>{link.kind}</Chip>
                </span>
                <span className="block truncate font-mono text-zinc-400" title={link.path}>
                  {link.path}
                </span>
              </span>
              <Menu
                label={`Actions for ${link.name}`}
                items={[
                  { label: "Scripts…", onSelect: () => setScripts({ source: { type: "path", path: link.path }, title: `Scripts of ${link.name}` }) },
                  { label: "Open folder", onSelect: () => openFolder(link) },
                  "separator",
                  { label: "Unlink", danger: true, onSelect: () => setRemoving(link) },
                ]}
              />
            </OutcomeRow>
          ))}
        </ul>
        <div className="mt-2">{addButtons}</div>
      </ListStates>
      <Confirm
        open={removing !== null}
        title={`Unlink ${removing?.name ?? ""} from ${targetName}?`}
        body="The folder stays on disk; the project uses the published version again."
        confirmLabel="Unlink"
        onCancel={() => setRemoving(null)}
        onConfirm={() => {
          const target = removing;
          setRemoving(null);
          if (target) void remove(target);
        }}
      />
      <PackageScriptsDialog source={scripts?.source ?? null} title={scripts?.title ?? "Scripts"} onClose={() => setScripts(null)} />
    </div>
  );
}
