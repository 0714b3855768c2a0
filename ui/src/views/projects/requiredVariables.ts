// The variables a project's packages need the project to give a value, as the launch's check of
// required variables reads them: a package declares the variable required and gives it no value of
// its own (blank counts as none), and the project's variable of that name is missing or blank.

import type { PackageEnvVar } from "../../bindings";
import { checkProjectSpec } from "../../lib/packageSpec";
import { specNames } from "../../lib/packageUse";
import { effectiveEnvVars, effectivePackageSpecs } from "../../stores/data";

/** One variable a package needs the project to give a value. */
export interface RequiredVariable {
  key: string;
  packageName: string;
}

/** Whether a text is empty or only whitespace, as the launch's check takes it. */
export function isBlank(text: string): boolean {
  return text.trim() === "";
}

/** The declared variables the project must supply: required, with a blank value of the package's own. One per package and key. */
export function variablesToSupply(declared: readonly PackageEnvVar[]): RequiredVariable[] {
  const out: RequiredVariable[] = [];
  for (const v of declared) {
    if (!v.required || !isBlank(v.value)) continue;
    if (!out.some((r) => r.key === v.key && r.packageName === v.packageName)) out.push({ key: v.key, packageName: v.packageName });
  }
  return out;
}

/**
 * The variables each package row must supply, in the rows' order (a package named by two rows shows
 * them on both), and those whose package no row names.
 */
export function requiredByRow(specs: readonly string[], required: readonly RequiredVariable[]): { rows: RequiredVariable[][]; elsewhere: RequiredVariable[] } {
  const rows = specs.map((spec) => required.filter((r) => spec.trim() !== "" && specNames(spec.trim(), { name: r.packageName, version: "" })));
  const elsewhere = required.filter((r) => !rows.some((row) => row.includes(r)));
  return { rows, elsewhere };
}

/**
 * The value the form's variables give a key as a launch reads it: "" when they give none or the
 * project switches the variable off (a switched-off variable counts as not set); the last row of
 * that name counts, as the saved project keeps it.
 */
export function valueGiven(rows: readonly { name: string; value: string }[], key: string, switchedOff: readonly string[] = []): string {
  const envVars = Object.fromEntries(rows.map((row) => [row.name.trim(), row.value]));
  return effectiveEnvVars({ envVars, disabledEnvVars: switchedOff })[key] ?? "";
}

/**
 * What a package row selects once the TD commits its text (Enter, or leaving the field): the
 * text when it is a spec the project can hold, "" otherwise. A text being typed selects nothing
 * until then, so that no package is fetched for a name the TD is still writing.
 */
export function committedSpec(text: string): string {
  const spec = text.trim();
  return spec !== "" && checkProjectSpec(spec).ok ? spec : "";
}

/**
 * The specs whose packages the project's launches install, as the launch's check of required
 * variables reads them: the rows' committed specs without the switched-off packages, the default
 * package first when the project includes it; each once.
 */
export function selectedSpecs(form: { packages: readonly { committed: string }[]; disabledPackageIds: readonly string[]; includeDefaultPackage: boolean }): string[] {
  const committed = form.packages.map((row) => row.committed).filter((spec) => spec !== "");
  return [...new Set(effectivePackageSpecs({ packageIds: committed, disabledPackageIds: form.disabledPackageIds, includeDefaultPackage: form.includeDefaultPackage }))];
}
