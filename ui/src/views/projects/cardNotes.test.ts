import { describe, expect, it } from "vitest";
import type { Project, TeamProject, TeamProjectDraft } from "../../bindings";
import { cardBasis } from "./cardNotes";

const project = {
  id: "p",
  name: "Bravo",
  houdiniVersion: "20.5.410",
  packageIds: ["acme/side", "acme/tool@1.0.0"],
  disabledPackageIds: null,
  includeDefaultPackage: false,
  envVars: { LIC_TOOL_LICENSE: "", TOOL_MODE: "fast" },
  envVarMethods: {},
  disabledEnvVars: null,
  updatedAt: "2026-01-01T00:00:00Z",
  lastUsed: "2026-01-01T00:00:00Z",
} as unknown as Project;
const team = { ...project, version: 3, organizationSlug: "acme" } as unknown as TeamProject;
const draft = (data: object, updatedAt = "2026-01-02T00:00:00Z") => ({ projectId: "p", orgSlug: "acme", teamSlug: "fx", data, updatedAt }) as unknown as TeamProjectDraft;

describe("what a card's note is about", () => {
  it("outlives a refresh that only brings the service's time stamps or version, and what a launch does not read", () => {
    expect(cardBasis({ ...project, updatedAt: "2026-03-03T00:00:00Z", lastUsed: "2026-03-03T00:00:00Z" })).toBe(cardBasis(project));
    expect(cardBasis(null, { ...team, version: 4, updatedAt: "2026-03-03T00:00:00Z" } as TeamProject)).toBe(cardBasis(null, team));
    expect(cardBasis({ ...project, name: "Renamed", description: "x" } as Project)).toBe(cardBasis(project));
    // The same variables listed in another order, or a switched-off one's value edited.
    expect(cardBasis({ ...project, envVars: { TOOL_MODE: "fast", LIC_TOOL_LICENSE: "" } } as Project)).toBe(cardBasis(project));
    const off = { ...project, disabledEnvVars: ["TOOL_MODE"] } as Project;
    expect(cardBasis({ ...off, envVars: { LIC_TOOL_LICENSE: "", TOOL_MODE: "slow" } })).toBe(cardBasis(off));
  });

  it.each([
    ["another spec", { packageIds: ["acme/side@2.0.0", "acme/tool@1.0.0"] }],
    ["a spec switched off", { disabledPackageIds: ["acme/tool"] }],
    ["the default package taken in", { includeDefaultPackage: true }],
    ["another Houdini, which picks other builds", { houdiniVersion: "21.0.440" }],
    ["a required variable given its value", { envVars: { LIC_TOOL_LICENSE: "site-42", TOOL_MODE: "fast" } }],
    ["a variable switched off, which then counts as not set", { disabledEnvVars: ["TOOL_MODE"] }],
    ["a variable applied another way", { envVarMethods: { TOOL_MODE: "append" } }],
  ])("changes with what the project launches with: %s", (_, change) => {
    expect(cardBasis({ ...project, ...change } as Project)).not.toBe(cardBasis(project));
  });

  it("changes for a team project when its draft does", () => {
    expect(cardBasis(null, team, draft({ description: "x" }))).not.toBe(cardBasis(null, team));
    expect(cardBasis(null, team, draft({ description: "y" }, "2026-01-03T00:00:00Z"))).not.toBe(cardBasis(null, team, draft({ description: "x" })));
    expect(cardBasis(null, team, draft({ packageIds: ["acme/other"] }))).toContain("acme/other");
  });
});
