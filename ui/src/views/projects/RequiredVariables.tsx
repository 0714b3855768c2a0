import { useEffect, useState } from "react";
import { useWatch, type Control } from "react-hook-form";
import { commands } from "../../bindings";
import type { ProjectFormValues } from "../ProjectForm";
import { isBlank, valueGiven, variablesToSupply, type RequiredVariable } from "./requiredVariables";

/** How long the package list rests before its packages are read for the variables they need. */
export const DISCOVERY_DELAY_MS = 500;

/**
 * The variables the form's packages need the project to give a value, read from the packages'
 * manifests (`quarn_discover_packages`, with the project's pins) once the package list rests; the
 * last answer stands while a new one is on its way, and a list that cannot be read shows none.
 */
export function useRequiredVariables(control: Control<ProjectFormValues>, open: boolean, targetId: string | null, isSpec: (text: string) => boolean): RequiredVariable[] {
  const packages = useWatch({ control, name: "packages" });
  const specs = [...new Set((packages ?? []).map((p) => p.spec.trim()).filter((spec) => spec !== "" && isSpec(spec)))];
  const key = specs.join("\n");
  const [found, setFound] = useState<RequiredVariable[]>([]);
  useEffect(() => {
    if (!open) return;
    if (key === "") {
      setFound([]);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      commands.quarnDiscoverPackages({ packageSpecs: key.split("\n"), targetId }).then(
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

/** A variable a package needs, as a required field on its row: marked until the project gives it a value. */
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
  const rows = useWatch({ control, name: "envVars" }) ?? [];
  const value = valueGiven(rows, variable.key);
  const missing = isBlank(value);
  return (
    <div className="mt-1 pl-2" data-testid="required-variable" data-key={variable.key} data-missing={missing || undefined}>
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
        </p>
      ) : null}
    </div>
  );
}
