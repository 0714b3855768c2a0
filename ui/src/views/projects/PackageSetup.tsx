import { useState } from "react";
import type { UseFormGetValues, UseFormSetValue } from "react-hook-form";
import { commands, type EnvVarMethod, type HookEnvVar } from "../../bindings";
import { errorMessage } from "../../lib/errors";
import { FormError } from "../../components/forms";
import { Button, Spinner } from "../../components/ui";
import { renewingInstalled } from "../../stores/data";
import type { ProjectFormValues } from "../ProjectForm";
import { fetchPublished, installedVersionFor, needsPublished, parseUseSpec, specNames } from "../../lib/packageUse";

const METHODS = new Set<string>(["set", "prepend", "append"]);

/** The form's variable rows with a setup's variables: a row of the same name is replaced, a new name is added. */
export function mergeSetupVariables(rows: ProjectFormValues["envVars"], found: Record<string, HookEnvVar>): ProjectFormValues["envVars"] {
  const next = rows.map((r) => ({ ...r }));
  for (const [name, v] of Object.entries(found)) {
    const method = (METHODS.has(v.method) ? v.method : "set") as EnvVarMethod;
    const row = next.find((r) => r.name.trim() === name);
    if (row) Object.assign(row, { value: v.value, method });
    else next.push({ name, value: v.value, method });
  }
  return next;
}

/**
 * The packages' own setup hooks ("vo_setup"): each fills the project's variables from what it
 * prints. `specs` are the packages the project selects (committed rows, none switched off).
 */
export function PackageSetup({
  specs,
  getValues,
  setValue,
  projectId,
}: {
  specs: readonly string[];
  getValues: UseFormGetValues<ProjectFormValues>;
  setValue: UseFormSetValue<ProjectFormValues>;
  projectId: string | null;
}) {
  const [setups, setSetups] = useState<string[] | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  if (specs.length === 0) return null;

  const find = async () => {
    setBusy("finding");
    setError(null);
    try {
      // Reading the packages installs those not installed yet: the cards count them once it ends.
      const discovery = await renewingInstalled(null, () => commands.quarnDiscoverPackages({ packageSpecs: [...specs], targetId: projectId }));
      setSetups(Object.entries(discovery.hooks).filter(([, hooks]) => hooks.includes("vo_setup")).map(([pkg]) => pkg));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  const configure = async (pkg: string) => {
    setBusy(pkg);
    setError(null);
    setDone(null);
    try {
      // The version the project's own spec for the package uses, as its preparation installs it.
      const spec = specs.find((s) => specNames(s, { name: pkg, version: "" })) ?? pkg;
      const published = needsPublished(spec) ? await fetchPublished(parseUseSpec(spec).path) : undefined;
      const version = installedVersionFor(spec, await commands.quarnListPackages(), published, getValues("houdiniVersion").trim());
      if (!version) throw new Error(`${pkg} is not installed yet. Prepare the project, then configure it.`);
      const result = await commands.packageRunVoSetup({ source: { type: "installed", name: pkg, version } });
      setValue("envVars", mergeSetupVariables(getValues("envVars"), result.envVars), { shouldDirty: true });
      const count = Object.keys(result.envVars).length;
      setDone(`${pkg} set ${count} ${count === 1 ? "variable" : "variables"}.`);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  return (
    <div className="mt-1 space-y-1" data-testid="package-setup">
      {setups === null ? (
        <Button variant="ghost" disabled={busy !== null} onClick={() => void find()}>
          {busy === "finding" ? "Reading the packages…" : "Package setups…"}
        </Button>
      ) : setups.length === 0 ? (
        <p className="text-xs text-zinc-400">None of these packages has a setup of its own.</p>
      ) : (
        <div className="flex flex-wrap gap-1">
          {setups.map((pkg) => (
            <Button key={pkg} disabled={busy !== null} onClick={() => void configure(pkg)}>
              {busy === pkg ? <Spinner label={`Configuring ${pkg}…`} /> : `Configure ${pkg}`}
            </Button>
          ))}
        </div>
      )}
      {done ? (
        <p role="status" className="text-xs text-emerald-300">
          {done}
        </p>
      ) : null}
      <FormError error={error} />
    </div>
  );
}
