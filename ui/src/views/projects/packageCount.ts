import { effectivePackageSpecs } from "../../stores/data";

/** The number of packages a card shows: the number its launch installs ("Installing 1 package…"). */
export function launchPackageCount(project: Parameters<typeof effectivePackageSpecs>[0]): number {
  return effectivePackageSpecs(project).length;
}
