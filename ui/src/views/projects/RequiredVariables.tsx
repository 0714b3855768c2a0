import { useEffect, useState } from "react";
import { useWatch, type Control } from "react-hook-form";
import { commands } from "../../bindings";
import { renewingInstalled } from "../../stores/data";
import type { ProjectFormValues } from "../ProjectForm";
import { isBlank, selectedSpecs, valueGiven, variablesToSupply, type RequiredVariable } from "./requiredVariables";

/** How long the selected packages rest before they are read for the variables they need. */
export const DISCOVERY_DELAY_MS = 500;

/**
 * The variables the project's packages need it to give a value, read from the packages' manifests
 * (`quarn_discover_packages`, with the project's pins) for the packages the project selects, as its
 * launches take them (`selectedSpecs`): a row counts once its spec is chosen in the picker or
 * committed, so that nothing is fetched for a name still being typed. The last answer stands while
 * a new one is on its way, and a list that cannot be read shows none. A package is read from the
 * content store, and installed there when it is not yet: each read renews the installed packages,
 * so that the cards count what it installed.
 */
export function useRequiredVariables(control: Control<ProjectFormValues>, open: boolean, targetId: string | null): RequiredVariable[] {
  const [packages, disabledPackageIds, includeDefaultPackage] = useWatch({ control, name: ["packages", "disabledPackageIds", "includeDefaultPackage"] });
  const key = selectedSpecs({ packages: packages ?? [], disabledPackageIds: disabledPackageIds ?? [], includeDefaultPackage: includeDefaultPackage ?? true }).join("\n");
  const [found, setFound] = useState<RequiredVariable[]>([]);
  useEffect(() => {
    if (!open) return;
    if (key === "") {
      setFound([]);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      renewingInstalled(null, () => commands.quarnDiscoverPackages({ packageSpecs: key.split("\n"), targetId })).then(
        (discovery) => live && setFound(variablesToSupply(discovery.envVars)),
        () => {},
      );
    }, DISCOVERY_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [open, key, targetId]);
  return found;
}

/**
 * A variable a package needs, as a required field on its row: marked until the project gives it a
 * value its launches read. A variable the project switches off shows empty; filling it switches it
 * back on (`onChange` does both).
 */
export function RequiredVariableField({
  variable,
  id,
  control,
  onChange,
}: {
  variable: RequiredVariable;
  id: string;
  control: Control<ProjectFormValues>;
  onChange: (key: string, value: string) => void;
}) {
  const [rows, switchedOff] = useWatch({ control, name: ["envVars", "disabledEnvVars"] });
  const off = (switchedOff ?? []).includes(variable.key);
  const value = valueGiven(rows ?? [], variable.key, switchedOff ?? []);
  const missing = isBlank(value);
  return (
    <div className="mt-1 pl-2" data-testid="required-variable" data-key={variable.key} data-missing={missing || undefined} data-switched-off={off || undefined}>
      <div className="flex items-center gap-1">
        <label htmlFor={id} className="w-28 shrink-0 truncate font-mono text-xs text-zinc-200" title={variable.key}>
          {variable.key}
          <span aria-hidden="true" className="text-rose-300">
            {" "}
            *
          </span>
        </label>
        <input
          id={id}
          required
          aria-required="true"
          aria-invalid={missing ? true : undefined}
          aria-describedby={missing ? `${id}-why` : undefined}
          placeholder="value"
          value={value}
          onChange={(e) => onChange(variable.key, e.target.value)}
          className={`h-7 w-full rounded-md border bg-black/30 px-2 font-mono text-xs text-zinc-100 focus-visible:outline-2 focus-visible:outline-indigo-400 ${missing ? "border-rose-400/70" : "border-white/10"}`}
        />
      </div>
      {missing ? (
        <p id={`${id}-why`} className="mt-0.5 text-xs text-rose-300">
          Required: {variable.packageName} needs a value for {variable.key}.
          {off ? ` The project switches ${variable.key} off, so its launches leave it unset; a value given here switches it on.` : null}
        </p>
      ) : null}
    </div>
  );
}
