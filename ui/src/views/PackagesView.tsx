import { useEffect, useState } from "react";
import { commands, type CreatorPackage, type CreatorVersion } from "../bindings";
import { errorMessage } from "../lib/errors";
import { useAccount } from "../stores/account";
import { useCreatorPackages, useDevPackages } from "../stores/data";
import { listStatus } from "../stores/resource";
import { useNavigation, useScope } from "../stores/shell";
import { failedAt, useOutcomes } from "../stores/outcomes";
import { Button, Chip, Confirm, ListStates, OutcomeRow, RelativeTime, Section, Spinner } from "../components/ui";
import { LocalDevelopment } from "./packages/LocalDevelopment";
import { NewPackageDialog } from "./packages/NewPackageDialog";
import { PublishDialog } from "./packages/PublishDialog";

function Versions({ pkg }: { pkg: CreatorPackage }) {
  const [versions, setVersions] = useState<CreatorVersion[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState<{ action: "yank" | "delete"; version: CreatorVersion } | null>(null);
  const load = () => {
    setError(null);
    commands.creatorListPackageVersions({ packagePath: pkg.path }).then(setVersions, (e: unknown) => setError(errorMessage(e)));
  };
  useEffect(load, [pkg.path]);
  // A failure stays on the version's row.
  const act = async (version: CreatorVersion, work: () => Promise<unknown>, label: string) => {
    const key = `version:${pkg.path}@${version.id}`;
    useOutcomes.getState().clear(key);
    try {
      await work();
      load();
    } catch (e) {
      failedAt(key, label, e);
    }
  };
  if (error) return <p className="p-2 text-xs text-rose-300">{error}</p>;
  if (!versions) return <div className="p-2 text-xs"><Spinner label="Loading versions…" /></div>;
  if (versions.length === 0) return <p className="border-t border-white/10 p-2 text-xs text-zinc-400">No versions yet. Publish one from its folder.</p>;
  return (
    <ul className="space-y-1 border-t border-white/10 p-2" aria-label={`Versions of ${pkg.title}`}>
      {versions.map((v) => {
        const yanked = !v.isActive;
        return (
          <OutcomeRow key={v.id} outcomeKey={`version:${pkg.path}@${v.id}`} className="text-xs">
            <span className="font-mono">{v.versionNumber}</span>
            {yanked ? <Chip tone="danger">yanked</Chip> : null}
            <span className="text-zinc-400">
              <RelativeTime at={v.createdAt} />
            </span>
            {v.houdiniMinVersion ? (
              <span className="text-zinc-400">
                Houdini {v.houdiniMinVersion}
                {v.houdiniMaxVersion ? `–${v.houdiniMaxVersion}` : "+"}
              </span>
            ) : null}
            <span className="ml-auto flex gap-1">
              <Button
                variant="ghost"
                aria-label={`${yanked ? "Unyank" : "Yank"} ${v.versionNumber}`}
                onClick={() =>
                  // Taking a version back is destructive and asks; giving it back is not.
                  yanked ? void act(v, () => commands.creatorYankVersion({ packagePath: pkg.path, versionId: v.id, yank: false }), "Unyank failed") : setAsking({ action: "yank", version: v })
                }
              >
                {yanked ? "Unyank" : "Yank"}
              </Button>
              <Button variant="ghost" className="text-rose-300" aria-label={`Delete ${v.versionNumber}`} onClick={() => setAsking({ action: "delete", version: v })}>
                Delete
              </Button>
            </span>
          </OutcomeRow>
        );
      })}
      <Confirm
        open={asking !== null}
        title={`${asking?.action === "yank" ? "Yank" : "Delete"} ${pkg.path}@${asking?.version.versionNumber ?? ""}?`}
        body={
          asking?.action === "yank"
            ? "New installs no longer pick this version; projects that already have it keep it. You can unyank it later."
            : "Projects that pin this exact version can no longer install it."
        }
        confirmLabel={asking?.action === "yank" ? "Yank" : "Delete"}
        onCancel={() => setAsking(null)}
        onConfirm={() => {
          const target = asking;
          setAsking(null);
          if (target?.action === "yank")
            void act(target.version, () => commands.creatorYankVersion({ packagePath: pkg.path, versionId: target.version.id, yank: true }), "Yank failed");
          else if (target) void act(target.version, () => commands.creatorDeleteVersion({ packagePath: pkg.path, versionId: target.version.id }), "Delete failed");
        }}
      />
    </ul>
  );
}

export function PackagesView() {
  const scope = useScope((s) => s.scope);
  const creator = useAccount((s) => Boolean(s.profile?.isCreator));
  const packages = useCreatorPackages();
  const [creating, setCreating] = useState(false);
  const [publishing, setPublishing] = useState<string | null>(null);
  const refresh = useNavigation((s) => s.refreshCounter);
  const [open, setOpen] = useState<string | null>(null);
  const org = scope.kind === "organization" ? scope.slug : null;
  const showMine = creator || org !== null;
  useEffect(() => {
    if (showMine) void useCreatorPackages.getState().load();
    void useDevPackages.getState().load();
  }, [org, refresh, showMine]);
  return (
    <div className="space-y-5" data-view="packages">
      <Section
        title="My packages"
        actions={
          <span className="flex gap-1">
            {showMine ? (
              <Button variant="ghost" onClick={() => setPublishing("")}>
                Publish…
              </Button>
            ) : null}
            <Button variant="primary" onClick={() => setCreating(true)}>
              New package
            </Button>
          </span>
        }
      >
        {showMine ? (
          <ListStates
            status={listStatus(packages)}
            error={packages.error}
            onRetry={() => void useCreatorPackages.getState().load()}
            label="packages"
            empty="Packages you publish appear here with their versions. Scaffold one from a folder to start."
            emptyAction={
              <Button variant="primary" onClick={() => setCreating(true)}>
                New package
              </Button>
            }
          >
            <ul className="space-y-2">
              {(packages.data ?? []).map((pkg) => (
                <li key={pkg.path} className="rounded-lg border border-white/10 bg-zinc-900/70">
                  <button
                    type="button"
                    aria-expanded={open === pkg.path}
                    onClick={() => setOpen(open === pkg.path ? null : pkg.path)}
                    className="flex w-full items-center gap-2 p-3 text-left focus-visible:outline-2 focus-visible:outline-indigo-400"
                  >
                    <span className="min-w-0 flex-1">
                      <span className="block truncate text-sm font-medium">{pkg.title}</span>
                      <span className="block truncate font-mono text-xs text-zinc-400">{pkg.path}</span>
                    </span>
                    <Chip tone={pkg.status === "published" ? "accent" : "neutral"}>{pkg.status}</Chip>
                  </button>
                  {open === pkg.path ? <Versions pkg={pkg} /> : null}
                </li>
              ))}
            </ul>
          </ListStates>
        ) : (
          <p className="rounded-lg border border-dashed border-white/10 p-4 text-center text-xs text-zinc-400">
            Become a creator on the Vostrelle website to publish your own packages.
          </p>
        )}
      </Section>
      <Section title="Local development">
        <LocalDevelopment />
      </Section>
      <NewPackageDialog
        open={creating}
        canPublish={showMine}
        onClose={() => setCreating(false)}
        onPublish={(path) => {
          setCreating(false);
          setPublishing(path);
        }}
      />
      <PublishDialog path={publishing} onClose={() => setPublishing(null)} />
    </div>
  );
}
