import { describe, expect, it } from "vitest";
import { installsIn } from "./SettingsDialog";

// What discovery lists: canonical paths, one per build.
const FOUND = [{ path: "/opt/hfs20.5.332" }, { path: "/opt/hfs21.0.440" }, { path: "/studio/apps/hfs20.0.625" }];

describe("the builds a search path holds", () => {
  it.each<[string, string, string | null, number]>([
    ["a folder of installs", "/opt", "/opt/hfs20.5.332", 2],
    ["the same, typed with a trailing slash", "/opt/", "/opt/hfs20.5.332", 2],
    ["an install itself", "/opt/hfs20.5.332", "/opt/hfs20.5.332", 1],
    // The installers' series link: the build it leads to counts once, not as a second one.
    ["the link hfs20.5 to one build", "/opt/hfs20.5", "/opt/hfs20.5.332", 1],
    ["a link to a folder of installs elsewhere", "/home/ada/apps", "/studio/apps/hfs20.0.625", 1],
    ["a name that only starts like an install", "/opt/hfs21", null, 0],
    ["a folder with no Houdini", "/home/ada/empty", null, 0],
  ])("%s", (_name, path, reached, count) => {
    expect(installsIn(path, FOUND, reached)).toBe(count);
  });

  it("counts a build listed twice once", () => {
    expect(installsIn("/opt", [...FOUND, { path: "/opt/hfs20.5.332" }], "/opt/hfs20.5.332")).toBe(2);
  });
});
