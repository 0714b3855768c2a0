import { describe, expect, it } from "vitest";
import { launchPackageCount } from "./packageCount";

describe("the package count of a card", () => {
  it.each<[string, Parameters<typeof launchPackageCount>[0], number]>([
    ["no packages of its own: the default one", { packageIds: [], includeDefaultPackage: true }, 1],
    ["a team project that does not say: the default one", { packageIds: null, includeDefaultPackage: null }, 1],
    ["opted out of the default package", { packageIds: [], includeDefaultPackage: false }, 0],
    ["its own packages and the default one", { packageIds: ["acme/wave@1.2.3", "acme/pyro"], includeDefaultPackage: true }, 3],
    ["the default package listed itself, pinned", { packageIds: ["vostrelle/vostrelle@1.0.0", "acme/wave"], includeDefaultPackage: true }, 2],
    ["a switched-off package, whatever its version", { packageIds: ["acme/wave@1.2.3", "acme/pyro"], disabledPackageIds: ["acme/wave@1.0.0"], includeDefaultPackage: true }, 2],
    ["the default package switched off still comes while included", { packageIds: ["vostrelle/vostrelle"], disabledPackageIds: ["vostrelle/vostrelle"], includeDefaultPackage: true }, 1],
  ])("%s", (_name, project, count) => {
    expect(launchPackageCount(project)).toBe(count);
  });
});
