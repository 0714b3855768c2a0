import { describe, expect, it } from "vitest";
import type { Project, TeamProject, TeamProjectDraft } from "../../bindings";
import type { Outcome } from "../../stores/outcomes";
import { cardBasis, notFoundNote } from "./cardNotes";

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

describe("a left-out note once the registries say they do not have a package", () => {
  const PREFIX = "Houdini launched without ";
  const WHY = "the package registries could not be asked (Failed to connect to registry: refused) and no version is installed";
  const MESSAGE = `${PREFIX}acme/a (${WHY}), acme/b (${WHY})`;
  const NOT_FOUND = (name: string) => `Failed to query registry: Package '${name}' not found in registry`;
  const note: Outcome = {
    tone: "warning",
    title: "Launched without packages",
    sentence: "acme/a, acme/b: the package registry could not be reached and no version is installed. Try again when it answers.",
    code: null,
    detail: MESSAGE,
    basis: "packages [\"acme/a\",\"acme/b\"]",
    waitsFor: ["acme/a", "acme/b"],
    leftOut: { message: MESSAGE, prefix: PREFIX, notFound: [] },
  };

  it("says so of each package as its answer comes, keeps the run's text and adds the answer behind Details", () => {
    const once = notFoundNote(note, "acme/b", NOT_FOUND("acme/b"));
    expect(once).toMatchObject({
      title: "Launched without packages",
      sentence: "acme/a: the package registry could not be reached and no version is installed; acme/b: not found in registry. Try again when it answers.",
      detail: `${MESSAGE}\n${NOT_FOUND("acme/b")}`,
      basis: note.basis,
    });
    // The same note: what was asked for it still holds, and the answer for acme/b is not added twice.
    expect(once?.waitsFor).toBe(note.waitsFor);
    expect(notFoundNote(once as Outcome, "acme/b", NOT_FOUND("acme/b"))).toBeNull();
    const both = notFoundNote(once as Outcome, "acme/a", NOT_FOUND("acme/a"));
    expect(both?.sentence).toBe("acme/a, acme/b: not found in registry.");
    expect(both?.detail).toBe(`${MESSAGE}\n${NOT_FOUND("acme/b")}\n${NOT_FOUND("acme/a")}`);
  });

  it("leaves a note of another kind as it is", () => {
    const { leftOut: _, ...failure } = note;
    expect(notFoundNote({ ...failure, tone: "error", title: "Launch failed" }, "acme/a", NOT_FOUND("acme/a"))).toBeNull();
  });
});
