import { useEffect, useState } from "react";
import { commands, type LocalPackageInfo, type PackageManifestInfo } from "../../bindings";
import { errorMessage } from "../../lib/errors";
import { pickFolder } from "../../lib/plugins";
import { useAccount } from "../../stores/account";
import { Field, FormError, INPUT, useAction } from "../../components/forms";
import { Button, Dialog, Spinner } from "../../components/ui";
import { LinkToProject } from "./LinkToProject";

/** A package slug from a folder's name: lower case, words joined by "-". */
export function slugOf(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

export function folderName(path: string): string {
  return path.replace(/[\\/]+$/, "").split(/[\\/]/).pop() ?? path;
}

const PACKAGE_PATH = /^[A-Za-z0-9][\w.-]*\/[A-Za-z0-9][\w.-]*$/;
const VERSION = /^\d+\.\d+\.\d+([-+][0-9A-Za-z.-]+)?$/;
const HOUDINI = /^\d+(\.\d+){0,2}$/;

interface ManifestFields {
  packagePath: string;
  name: string;
  version: string;
  description: string;
  houdiniMin: string;
  houdiniMax: string;
}

/** The first problem of a manifest's fields, per field. */
export function manifestErrors(f: ManifestFields): Partial<Record<keyof ManifestFields, string>> {
  const errors: Partial<Record<keyof ManifestFields, string>> = {};
  if (!PACKAGE_PATH.test(f.packagePath.trim())) errors.packagePath = "Write it as creator/name, e.g. ada/wave-tools";
  if (f.name.trim() === "") errors.name = "Give the package a name";
  if (!VERSION.test(f.version.trim())) errors.version = "Use a version such as 0.1.0";
  if (f.houdiniMin.trim() !== "" && !HOUDINI.test(f.houdiniMin.trim())) errors.houdiniMin = "Use a Houdini version such as 20.5";
  if (f.houdiniMax.trim() !== "" && !HOUDINI.test(f.houdiniMax.trim())) errors.houdiniMax = "Use a Houdini version such as 21.0";
  return errors;
}

const blank = (v: string) => (v.trim() === "" ? null : v.trim());

/** The range a new package's manifest gets without a minimum or a maximum. */
export const DEFAULT_HOUDINI_RANGE = "^21";

/** What a new package's manifest says about Houdini, in words, from the "Houdini from" and "up to" fields. */
export function newManifestRangeText(min: string, max: string): string {
  const from = min.trim();
  const upTo = max.trim();
  if (from === "" && upTo === "") return `Left blank, the manifest gets ${DEFAULT_HOUDINI_RANGE}: Houdini 21 only, not 20.x or 22.`;
  const range = from !== "" && upTo !== "" ? `>=${from}, <${upTo}` : from !== "" ? `>=${from}` : `<${upTo}`;
  return `The manifest gets ${range}${upTo !== "" ? `: up to, not including, Houdini ${upTo}` : ""}.`;
}

type Step = { kind: "pick" } | { kind: "checking"; path: string } | { kind: "form"; path: string; existing: PackageManifestInfo | null } | { kind: "done"; info: LocalPackageInfo };

/** New package: a folder scaffolded from the template (or an existing package's manifest edited), then linked to a project. */
export function NewPackageDialog({ open, canPublish, onClose, onPublish }: { open: boolean; canPublish: boolean; onClose: () => void; onPublish: (path: string) => void }) {
  const username = useAccount((s) => s.profile?.username ?? null);
  const [step, setStep] = useState<Step>({ kind: "pick" });
  const [fields, setFields] = useState<ManifestFields>({ packagePath: "", name: "", version: "0.1.0", description: "", houdiniMin: "", houdiniMax: "" });
  const [bare, setBare] = useState(false);
  const [touched, setTouched] = useState(false);
  const [edited, setEdited] = useState(false);
  const [pickError, setPickError] = useState<string | null>(null);
  const save = useAction();
  useEffect(() => {
    if (open) return;
    setStep({ kind: "pick" });
    setTouched(false);
    setEdited(false);
    setPickError(null);
    save.clear();
  }, [open]);

  const choose = async () => {
    setPickError(null);
    try {
      const path = await pickFolder("Choose the package's folder");
      if (!path) return;
      setStep({ kind: "checking", path });
      const info = await commands.quarnValidateLocalPackage({ path });
      const manifest = info.hasManifest ? await commands.quarnReadPackageManifest({ path }) : null;
      const name = folderName(path);
      setFields(
        manifest
          ? { packagePath: manifest.path, name: manifest.name, version: manifest.version, description: manifest.description ?? "", houdiniMin: manifest.houdiniMin ?? "", houdiniMax: manifest.houdiniMax ?? "" }
          : { packagePath: `${slugOf(username ?? "me")}/${slugOf(name)}`, name, version: "0.1.0", description: "", houdiniMin: "", houdiniMax: "" },
      );
      setStep({ kind: "form", path, existing: manifest });
    } catch (error) {
      setStep({ kind: "pick" });
      setPickError(errorMessage(error));
    }
  };

  const errors = manifestErrors(fields);
  const submit = (path: string, existing: PackageManifestInfo | null) => {
    setTouched(true);
    if (Object.keys(errors).length > 0) return;
    void save.run(async () => {
      const common = { path, packagePath: fields.packagePath.trim(), name: fields.name.trim(), version: fields.version.trim(), description: blank(fields.description), houdiniMin: blank(fields.houdiniMin), houdiniMax: blank(fields.houdiniMax) };
      if (existing) {
        await commands.quarnUpdatePackageManifest(common);
        setStep({ kind: "done", info: await commands.quarnValidateLocalPackage({ path }) });
      } else {
        setStep({ kind: "done", info: await commands.quarnInitPackage({ ...common, bare }) });
      }
    });
  };

  const input = (key: keyof ManifestFields, label: string, placeholder = "", mono = false) => (
    <Field id={`package-${key}`} label={label} error={touched ? errors[key] : null}>
      <input id={`package-${key}`} placeholder={placeholder} value={fields[key]} onChange={(e) => {
        setFields({ ...fields, [key]: e.target.value });
        setEdited(true);
      }} className={`${INPUT} ${mono ? "font-mono" : ""}`} />
    </Field>
  );

  return (
    <Dialog open={open} onOpenChange={(o) => (o ? undefined : onClose())} title="New package" description="A folder becomes a package with a quarn.toml manifest; link it to a project to try it." wide dirty={step.kind === "form" && edited && !save.busy}>
      <div className="space-y-3 p-4" data-testid="new-package" data-step={step.kind}>
        {step.kind === "pick" ? (
          <>
            <p className="text-xs text-zinc-300">Choose an empty folder for a new package, or a package folder to edit its manifest.</p>
            <Button variant="primary" autoFocus onClick={() => void choose()}>
              Choose folder…
            </Button>
            <FormError error={pickError} />
          </>
        ) : null}
        {step.kind === "checking" ? <Spinner label={`Reading ${step.path}…`} /> : null}
        {step.kind === "form" ? (
          <form
            className="space-y-3"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              submit(step.path, step.existing);
            }}
          >
            <p className="truncate font-mono text-xs text-zinc-400" title={step.path}>
              {step.path}
            </p>
            {step.existing ? <p className="text-xs text-amber-200">This folder already holds {step.existing.path}@{step.existing.version}: saving updates its manifest.</p> : null}
            {input("packagePath", "Package path", "creator/name", true)}
            {input("name", "Name")}
            {input("description", "Description")}
            <div className="grid grid-cols-3 gap-2">
              {input("version", "Version", "0.1.0", true)}
              {input("houdiniMin", "Houdini from", "21", true)}
              {input("houdiniMax", "Houdini up to", "", true)}
            </div>
            {step.existing ? null : (
              <p className="text-xs text-zinc-400" data-testid="houdini-range-hint">
                {newManifestRangeText(fields.houdiniMin, fields.houdiniMax)}
              </p>
            )}
            {step.existing ? null : (
              <label className="flex items-center gap-2 text-xs text-zinc-300">
                <input type="checkbox" checked={bare} onChange={(e) => setBare(e.target.checked)} />
                Manifest only (no starter folders)
              </label>
            )}
            <FormError error={save.error} />
            <div className="flex justify-end gap-2">
              <Button variant="ghost" onClick={() => setStep({ kind: "pick" })}>
                Back
              </Button>
              <Button type="submit" variant="primary" disabled={save.busy}>
                {save.busy ? "Saving…" : step.existing ? "Save manifest" : "Create package"}
              </Button>
            </div>
          </form>
        ) : null}
        {step.kind === "done" ? (
          <div className="space-y-3">
            <p role="status" className="text-xs text-emerald-300">
              ✓ {step.info.identifier}@{step.info.version} is ready in {step.info.path}
            </p>
            <LinkToProject path={step.info.path} name={step.info.identifier} />
            <div className="flex justify-end gap-2">
              {canPublish ? <Button onClick={() => onPublish(step.info.path)}>Publish…</Button> : null}
              <Button variant="ghost" onClick={onClose}>
                Done
              </Button>
            </div>
          </div>
        ) : null}
      </div>
    </Dialog>
  );
}
