import { describe, expect, it } from "vitest";
import type { TeamProject } from "../bindings";
import { buildRows } from "./installed/InstallHoudiniDialog";
import { parentFolder } from "./installed/LocateInstallDialog";
import { splitVersion } from "./installed/sidefxJobs";
import { manifestErrors, slugOf } from "./packages/NewPackageDialog";
import { sourceKey } from "./packages/PackageScriptsDialog";
import { isSidefxStore, publishBlockers } from "./packages/PublishDialog";
import { houdiniChipText } from "./projects/editions";
import { issueText, issuesByPackage } from "./projects/PackageCheck";
import { newestFirst } from "./projects/PackagePicker";
import { mergeSetupVariables } from "./projects/PackageSetup";
import { runText } from "./projects/ProjectScripts";
import { draftDataOf, readableDraft, withDraft } from "./projects/teamProjects";

const TEAM: TeamProject = {
  id: "tp-1", name: "Harbor", description: "Set", teamName: "FX", teamSlug: "fx", organizationSlug: "acme", organizationName: "Acme", houdiniVersion: "20.5.410",
  platform: null, houdiniPath: null, scenePath: null, hipPath: null, envVars: { A: "1" }, envVarMethods: {}, packageIds: ["acme/a@1"], disabledPackageIds: [],
  disabledEnvVars: [], bannerUrl: "https://b", splashUrl: null, includeDefaultPackage: true, version: 1, sortOrder: 0, createdAt: null, updatedAt: null,
};
const draft = (data: unknown) => ({ projectId: "tp-1", orgSlug: "acme", teamSlug: "fx", data, updatedAt: "2026-12-14T10:00:00Z" });

describe("team project drafts", () => {
  it("hold what a launch reads, never an emptied description or image (a draft cannot clear them)", () => {
    const data = draftDataOf({
      name: "Harbor", description: null, houdiniVersion: "21.0", platform: null, houdiniPath: null, scenePath: null, hipPath: null, envVars: { B: "2" }, envVarMethods: { B: "append" },
      packageIds: ["acme/b@2"], disabledPackageIds: null, disabledEnvVars: null, bannerUrl: null, splashUrl: "https://s", organizationSlug: "acme", includeDefaultPackage: false,
    });
    expect(data).toEqual({ name: "Harbor", houdiniVersion: "21.0", packageIds: ["acme/b@2"], envVars: { B: "2" }, envVarMethods: { B: "append" }, includeDefaultPackage: false, splashUrl: "https://s" });
  });

  it("show on the card as the launch uses them: all of a readable draft, none of one with a field of the wrong type", () => {
    expect(withDraft(TEAM, draft({ name: "Harbor night", packageIds: ["acme/c@3"], bannerUrl: null }))).toMatchObject({ name: "Harbor night", packageIds: ["acme/c@3"], bannerUrl: "https://b" });
    for (const bad of [null, "text", [], { name: 3 }, { packageIds: ["a", 1] }, { envVarMethods: { A: "replace" } }, { includeDefaultPackage: "yes" }]) {
      expect(readableDraft(bad)).toBe(false);
      expect(withDraft(TEAM, draft(bad))).toBe(TEAM);
    }
  });
});

describe("a package's setup", () => {
  it("replaces the rows it names, adds the others, and reads an unknown method as set", () => {
    const rows = [
      { name: "KEEP", value: "1", method: "set" as const },
      { name: "CACHE", value: "old", method: "append" as const },
    ];
    expect(mergeSetupVariables(rows, { CACHE: { value: "/c", method: "prepend" }, NEW: { value: "x", method: "replace" as unknown as "set" } })).toEqual([
      { name: "KEEP", value: "1", method: "set" },
      { name: "CACHE", value: "/c", method: "prepend" },
      { name: "NEW", value: "x", method: "set" },
    ]);
    expect(rows[1]?.value).toBe("old");
  });
});

describe("the flows' words and orders", () => {
  it("orders versions highest first as the package manager does and builds production first", () => {
    expect(newestFirst(["1.9.2", "1.10.0", "2.0.0-beta", "2.0.0"])).toEqual(["2.0.0", "2.0.0-beta", "1.10.0", "1.9.2"]);
    // Texts that are not semantic versions compare as text: 2024.9 above 2024.10.
    expect(newestFirst(["2024.1", "2024.10", "2024.9"])).toEqual(["2024.9", "2024.10", "2024.1"]);
    const rows = buildRows({
      versions: { "21.0": { pythonVersion: null, builds: [{ build: "512", date: "", release: "devel", status: "daily" }, { build: "440", date: "", release: "gold", status: "production" }] }, "20.5": { pythonVersion: null, builds: [{ build: "410", date: "", release: "gold", status: "production" }] } },
      platform: "linux",
      cachedAt: "",
    });
    expect(rows.map((r) => `${r.version}.${r.build}`)).toEqual(["21.0.440", "20.5.410", "21.0.512"]);
  });

  it("names what is wrong with a package spec, grouped by package", () => {
    const yanked = { spec: "acme/a@1.0.0", slug: "acme/a", pinnedVersion: "1.0.0", kind: "versionYanked" as const, latestVersion: "1.0.1" };
    const none = { spec: "acme/a@^3", slug: "acme/a", pinnedVersion: null, kind: "noUsableVersion" as const, latestVersion: null };
    expect(issueText(yanked)).toBe("Version 1.0.0 is yanked: its author withdrew it. Without a version it gets 1.0.1.");
    expect(issueText(none)).toBe("No published version satisfies acme/a@^3.");
    expect(issuesByPackage([yanked, none, { ...none, slug: "acme/b" }]).map(([slug, list]) => [slug, list.length])).toEqual([["acme/a", 2], ["acme/b", 1]]);
    expect(runText({ state: "finished", success: false, exitCode: null })).toBe("Stopped");
    expect(runText({ state: "finished", success: false, exitCode: 2 })).toBe("Failed with exit code 2");
  });

  it("reads manifests' fields, versions, chips, source keys, blockers and folders", () => {
    expect(slugOf("My Wave_Tools 2!")).toBe("my-wave-tools-2");
    expect(manifestErrors({ packagePath: "ada/wave", name: "Wave", version: "0.1.0", description: "", houdiniMin: "20.5", houdiniMax: "" })).toEqual({});
    expect(Object.keys(manifestErrors({ packagePath: "wave", name: " ", version: "1", description: "", houdiniMin: "x", houdiniMax: "21.0" }))).toEqual(["packagePath", "name", "version", "houdiniMin"]);
    expect(splitVersion("21.0.440")).toEqual({ majorMinor: "21.0", build: "440" });
    expect(splitVersion("21.0")).toEqual({ majorMinor: "21.0", build: null });
    expect(houdiniChipText("20.5.410", "fx")).toBe("20.5.410 · FX");
    expect(houdiniChipText("20.5.410", "auto")).toBe("20.5.410");
    expect(sourceKey({ type: "installed", name: "acme/a", version: "1.0.0" })).toBe("inst:acme/a@1.0.0");
    expect(sourceKey({ type: "path", path: "/w/a" })).toBe("path:/w/a");
    expect(isSidefxStore({ type: "SIDEFX" })).toBe(true);
    expect(isSidefxStore({ type: "S3" })).toBe(false);
    expect(publishBlockers({ code: "validation_error", message: "x", details: { kind: "package_not_publishable", blockers: [{ path: "p", slug: null, reason: "r" }] } })).toHaveLength(1);
    expect(publishBlockers(new Error("x"))).toEqual([]);
    expect(parentFolder("/opt/hfs20.5/")).toBe("/opt");
    expect(parentFolder("/hfs")).toBe("/");
  });
});

