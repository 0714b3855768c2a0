import { useEffect, useState } from "react";
import { commands, type PackResult, type PackageManifestInfo, type PublishBlocker, type Storage, type UploadResult } from "../../bindings";
import { errorMessage, failureSentence } from "../../lib/errors";
import { notify } from "../../lib/notifications";
import { pickFolder } from "../../lib/plugins";
import { formatBytes } from "../../lib/progress";
import { useEvent } from "../../lib/useEvent";
import { useCreatorPackages } from "../../stores/data";
import { useScope } from "../../stores/shell";
import { useTransfers } from "../../stores/transfers";
import { FormError, INPUT, SELECT, TransferLine, type Transfer } from "../../components/forms";
import { Button, Dialog, Spinner, useOpenings } from "../../components/ui";

// The upload reports no identity of its own: one publish uploads at a time.
const UPLOAD = "release-upload";

/** The blockers an error names when the service refuses a package, or none. */
export function publishBlockers(error: unknown): PublishBlocker[] {
  const details = (error as { details?: { kind?: string; blockers?: PublishBlocker[] } } | null)?.details;
  return details?.kind === "package_not_publishable" && Array.isArray(details.blockers) ? details.blockers : [];
}

/** Whether a storage entry is SideFX's package store (the others are S3-compatible buckets). */
export function isSidefxStore(storage: Pick<Storage, "type">): boolean {
  return storage.type.toLowerCase().includes("sidefx");
}

/**
 * Whose storage a listing asked for, as the dialog names it: the account's own, or the organization's
 * (by its name when the window knows it, else by its slug).
 */
export function storageOwner(organization: { slug: string; name?: string | null } | null): { noStorage: string; listFailed: string; loading: string } {
  if (organization === null) {
    return {
      noStorage: "Your account has no storage yet. Add one on the Vostrelle website, then try again.",
      listFailed: "Could not list your storage",
      loading: "Loading your storage…",
    };
  }
  const who = organization.name || organization.slug;
  const named = `the organization ${who}`;
  return {
    noStorage: `The organization ${who} has no storage yet. Add one on the Vostrelle website, then try again.`,
    listFailed: `Could not list ${named}'s storage`,
    loading: `Loading ${named}'s storage…`,
  };
}

/** The manifest of the package folder `dir`; a folder without one is an error here, as nothing can be packed from it. */
async function manifestOf(dir: string): Promise<PackageManifestInfo> {
  const found = await commands.quarnReadPackageManifest({ path: dir });
  if (!found) throw new Error("This folder has no quarn.toml. Create the package with New package first.");
  return found;
}

type Phase = "reading" | "ready" | "packing" | "packed" | "publishing" | "published";
type Props = { path: string | null; onClose: () => void };

/**
 * Publish: pack the folder, create the catalogue entry when it is new, upload the archive with its
 * progress, register the version. Each opening starts clean: nothing packed, chosen or answered in an
 * earlier one is shown or published.
 */
export function PublishDialog(props: Props) {
  const opening = useOpenings(props.path !== null);
  return <PublishOpening key={opening} {...props} />;
}

function PublishOpening({ path, onClose }: Props) {
  const scope = useScope((s) => s.scope);
  const organization = scope.kind === "organization" ? scope.slug : null;
  const organizationName = useScope((s) => (organization === null ? null : (s.organizations.find((o) => o.slug === organization)?.name ?? null)));
  const owner = storageOwner(organization === null ? null : { slug: organization, name: organizationName });
  const [folder, setFolder] = useState<string | null>(null);
  const [manifest, setManifest] = useState<PackageManifestInfo | null>(null);
  const [phase, setPhase] = useState<Phase>("reading");
  const [pack, setPack] = useState<PackResult | null>(null);
  const [storages, setStorages] = useState<Storage[] | null>(null);
  const [storageError, setStorageError] = useState<string | null>(null);
  // Bumped by "Try again" after a listing failed.
  const [storageAttempt, setStorageAttempt] = useState(0);
  const [storageId, setStorageId] = useState("");
  const [changelog, setChangelog] = useState("");
  const [step, setStep] = useState<string | null>(null);
  const [transfer, setTransfer] = useState<Transfer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [blockers, setBlockers] = useState<PublishBlocker[]>([]);
  const [published, setPublished] = useState<{ packagePath: string; version: string; upload: UploadResult } | null>(null);
  const open = path !== null;

  const read = async (dir: string) => {
    setFolder(dir);
    setPhase("reading");
    setError(null);
    setPack(null);
    try {
      setManifest(await manifestOf(dir));
      setPhase("ready");
    } catch (e) {
      setManifest(null);
      setError(errorMessage(e));
      setPhase("ready");
    }
  };
  useEffect(() => {
    if (path === null) return;
    if (path !== "") void read(path);
    else setPhase("ready");
  }, [path]);
  useEffect(() => {
    if (path === null) return;
    let live = true;
    setStorages(null);
    setStorageError(null);
    commands.listStorage({ organization }).then(
      (list) => {
        if (!live) return;
        setStorages(list);
        setStorageId((id) => (list.some((s) => s.id === id) ? id : (list[0]?.id ?? "")));
      },
      (e: unknown) => live && setStorageError(failureSentence(owner.listFailed, e)),
    );
    return () => {
      live = false;
    };
  }, [path, organization, storageAttempt]);
  const storage = storages?.find((s) => s.id === storageId) ?? null;

  useEvent("upload-progress-event", (e) => {
    if (phase !== "publishing") return;
    const next = { phase: "Uploading the archive", sent: e.payload.sentBytes, total: e.payload.totalBytes };
    setTransfer(next);
    useTransfers.getState().update(UPLOAD, next);
  });

  // The manifest is read again with each pack, so that what is registered is what was packed. While
  // it packs the dialog keeps what it showed (Publish is off while busy), so that it does not jump. A
  // pack that fails leaves no archive, neither its own nor the one before: Publish comes back only
  // with a pack that succeeds. A manifest that reads but whose archive cannot be written stays shown;
  // one that no longer reads does not.
  const doPack = async () => {
    if (!folder) return;
    setPhase("packing");
    setError(null);
    let found: PackageManifestInfo | null = null;
    try {
      found = await manifestOf(folder);
      const packed = await commands.quarnPackPackage({ path: folder });
      setManifest(found);
      setPack(packed);
      setPhase("packed");
    } catch (e) {
      setManifest(found);
      setPack(null);
      setError(errorMessage(e));
      setPhase("ready");
    }
  };

  const publish = async () => {
    // The button is offered only with all three at hand.
    if (!pack || !manifest || !storage) return;
    setPhase("publishing");
    setError(null);
    setBlockers([]);
    try {
      let packagePath = manifest.path;
      const mine = useCreatorPackages.getState().data ?? (organization ? await commands.creatorListOrgPackages({ organization }) : await commands.creatorListPackages());
      if (!mine.some((p) => p.path === packagePath)) {
        setStep("Creating the catalogue entry");
        const created = await commands.creatorCreatePackage({ request: { title: manifest.name, shortDescription: manifest.description, richDescription: null, organization } });
        packagePath = created.path;
      }
      setStep(null);
      setTransfer({ phase: "Uploading the archive", sent: 0, total: pack.sizeBytes });
      useTransfers.getState().start(UPLOAD, `Publishing ${pack.name}@${pack.version}`, "Uploading the archive");
      const upload = await (isSidefxStore(storage)
        ? commands.uploadToSidefxStorage({ storageId, archivePath: pack.archivePath, packageName: pack.name })
        : commands.uploadToStorage({ storageId, archivePath: pack.archivePath, filename: pack.archivePath.split(/[\\/]/).pop() ?? `${pack.version}.zip` })
      ).finally(() => useTransfers.getState().finish(UPLOAD));
      setTransfer(null);
      setStep("Registering the version");
      await commands.creatorRegisterVersion({
        request: {
          packagePath,
          versionNumber: pack.version,
          archiveUrl: upload.url,
          sha256: upload.sha256 ?? pack.sha256,
          signature: upload.signature ?? pack.signature,
          keyId: upload.keyId ?? pack.keyId,
          changelog: changelog.trim() === "" ? null : changelog.trim(),
          houdiniMin: manifest.houdiniMin,
          houdiniMax: manifest.houdiniMax,
        },
      });
      setStep(null);
      setPublished({ packagePath, version: pack.version, upload });
      setPhase("published");
      void useCreatorPackages.getState().load();
      notify.success(`Published ${packagePath}@${pack.version}`);
    } catch (e) {
      setTransfer(null);
      setStep(null);
      setBlockers(publishBlockers(e));
      setError(errorMessage(e));
      setPhase("packed");
    }
  };

  const busy = phase === "packing" || phase === "publishing" || phase === "reading";
  return (
    <Dialog open={open} onOpenChange={(o) => (o || busy ? undefined : onClose())} title="Publish a package" wide>
      <div className="space-y-3 p-4 text-xs" data-testid="publish" data-phase={phase}>
        <div className="flex items-center gap-2">
          <span className="min-w-0 flex-1 truncate font-mono text-zinc-400" title={folder ?? ""}>
            {folder ?? "No folder chosen"}
          </span>
          <Button
            variant="ghost"
            disabled={busy}
            onClick={() =>
              void pickFolder("Choose the package's folder").then(
                (dir) => {
                  if (dir) void read(dir);
                },
                (e: unknown) => setError(errorMessage(e)),
              )
            }
          >
            {folder ? "Change…" : "Choose folder…"}
          </Button>
        </div>
        {phase === "reading" && folder ? <Spinner label="Reading the manifest…" /> : null}
        {manifest ? (
          <p className="text-sm">
            <span className="font-mono">{manifest.path}</span> <span className="text-zinc-400">version</span> <span className="font-mono">{manifest.version}</span>
          </p>
        ) : null}
        {pack ? (
          <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 rounded border border-white/10 bg-black/30 p-2" aria-label="Archive" aria-busy={phase === "packing"}>
            <dt className="text-zinc-400">Size</dt>
            <dd>{formatBytes(pack.sizeBytes)}</dd>
            <dt className="text-zinc-400">SHA-256</dt>
            <dd className="truncate font-mono" title={pack.sha256}>
              {pack.sha256}
            </dd>
            <dt className="text-zinc-400">Signed with</dt>
            <dd className="font-mono">{pack.keyId ?? "not signed (no signing key)"}</dd>
          </dl>
        ) : null}
        {folder && !pack && phase !== "reading" ? (
          <Button variant="primary" disabled={busy} onClick={() => void doPack()}>
            {phase === "packing" ? "Packing…" : "Pack"}
          </Button>
        ) : null}
        {pack && phase !== "published" ? (
          <div className="space-y-2">
            {storageError ? (
              <StorageProblem role="alert" tone="text-rose-300" text={storageError} disabled={busy} onRetry={() => setStorageAttempt((n) => n + 1)} />
            ) : storages === null ? (
              <Spinner label={owner.loading} />
            ) : storages.length === 0 ? (
              // Its sentence ends "then try again": one added on the website is listed by asking again.
              <StorageProblem role="status" tone="text-amber-200" text={owner.noStorage} disabled={busy} onRetry={() => setStorageAttempt((n) => n + 1)} />
            ) : (
              <>
                <label htmlFor="publish-storage" className="block text-zinc-300">
                  Upload to
                </label>
                <select id="publish-storage" value={storageId} onChange={(e) => setStorageId(e.target.value)} className={`${SELECT} w-full`} disabled={busy}>
                  {storages.map((s) => (
                    <option key={s.id} value={s.id}>
                      {s.name} · {isSidefxStore(s) ? "SideFX package store" : (s.bucket ?? s.type)}
                    </option>
                  ))}
                </select>
              </>
            )}
            <label htmlFor="publish-changelog" className="block text-zinc-300">
              What changed
            </label>
            <textarea id="publish-changelog" rows={2} value={changelog} onChange={(e) => setChangelog(e.target.value)} className={`${INPUT} h-auto py-1`} disabled={busy} />
            {transfer ? <TransferLine label="Upload" transfer={transfer} /> : null}
            {step ? <Spinner label={`${step}…`} /> : null}
            <div className="flex justify-end gap-2">
              <Button variant="ghost" disabled={busy} onClick={() => void doPack()}>
                {phase === "packing" ? "Packing…" : "Pack again"}
              </Button>
              <Button variant="primary" disabled={busy || !manifest || !storage} onClick={() => void publish()}>
                {phase === "publishing" ? "Publishing…" : "Publish"}
              </Button>
            </div>
          </div>
        ) : null}
        {blockers.length > 0 ? (
          <ul className="space-y-1 rounded border border-rose-500/30 bg-rose-500/10 p-2" aria-label="What to fix before publishing">
            {blockers.map((b) => (
              <li key={`${b.path}:${b.reason}`}>
                <span className="font-mono text-rose-200">{b.slug ?? b.path}</span>: {b.reason}
              </li>
            ))}
          </ul>
        ) : null}
        {error?.includes("\n") ? (
          // A manifest's parse error points at the place with a caret under it: its lines and columns
          // are the message. It scrolls, so it takes the focus to be scrolled by keys.
          <pre role="alert" tabIndex={0} className="max-h-48 overflow-auto whitespace-pre rounded border border-rose-500/30 bg-black/30 p-2 font-mono text-xs text-rose-300">
            {error}
          </pre>
        ) : (
          <FormError error={error} />
        )}
        {published ? (
          <div className="space-y-2">
            <p role="status" className="text-emerald-300">
              ✓ {published.packagePath}@{published.version} is published.
            </p>
            <div className="flex justify-end">
              <Button variant="primary" onClick={onClose}>
                Done
              </Button>
            </div>
          </div>
        ) : null}
      </div>
    </Dialog>
  );
}

/** What stands between the dialog and a storage to upload to, with the way to ask for the list again. */
function StorageProblem({ role, tone, text, disabled, onRetry }: { role: "alert" | "status"; tone: string; text: string; disabled: boolean; onRetry: () => void }) {
  return (
    <div role={role} className="flex items-center gap-2">
      <p className={`min-w-0 flex-1 ${tone}`}>{text}</p>
      <Button variant="ghost" disabled={disabled} onClick={onRetry}>
        Try again
      </Button>
    </div>
  );
}
