import { DEFAULT_PACKAGE } from "../../stores/data";

// The number of packages a card shows is the number the launch installs ("Installing 1 package…"):
// the project's packages without the switched-off ones, and the default package unless the
// project opts out of it or lists it itself.

/** A spec's package without its "@version"; a spec that only starts or ends with "@" is taken whole. */
function specPackage(spec: string): string {
  const at = spec.lastIndexOf("@");
  return at <= 0 || at === spec.length - 1 ? spec : spec.slice(0, at);
}

export function launchPackageCount(project: {
  packageIds?: readonly string[] | null;
  disabledPackageIds?: readonly string[] | null;
  includeDefaultPackage?: boolean | null;
}): number {
  const disabled = new Set((project.disabledPackageIds ?? []).map(specPackage));
  const kept = (project.packageIds ?? []).filter((spec) => !disabled.has(specPackage(spec)));
  const listsDefault = kept.some((spec) => specPackage(spec) === DEFAULT_PACKAGE);
  return kept.length + (project.includeDefaultPackage !== false && !listsDefault ? 1 : 0);
}
