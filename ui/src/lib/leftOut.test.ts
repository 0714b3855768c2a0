import { describe, expect, it } from "vitest";
import { describeLeftOut, parseLeftOut, progressWords } from "./leftOut";

const RAW_503 = "Failed to connect to registry: HTTP status 503 Service Unavailable for url (http://127.0.0.1:9/api/v1/packages/acme/side)";
const NOT_ASKED = (detail: string) => `the package registries could not be asked (${detail}) and no version is installed`;

describe("what a launch or preparation went ahead without", () => {
  it("splits the backend's list at its own parentheses, whatever the reasons quote", () => {
    expect(parseLeftOut(`acme/side (${NOT_ASKED(RAW_503)}), acme/x (not found in registry)`)).toEqual([
      { name: "acme/side", why: NOT_ASKED(RAW_503) },
      { name: "acme/x", why: "not found in registry" },
    ]);
    expect(parseLeftOut("acme/side (unclosed")).toBeNull();
    expect(parseLeftOut("no reason")).toBeNull();
  });

  it.each([
    [
      "a registry that answered 503: its status, not its address, and to try again later",
      `Houdini launched without acme/side (${NOT_ASKED(RAW_503)})`,
      "Houdini launched without acme/side: the package registry could not be reached (HTTP 503) and no version is installed. Try again when it answers.",
      ["acme/side"],
    ],
    [
      "two packages for one cause, another for its own",
      `Houdini launched without acme/a (${NOT_ASKED("Failed to connect to registry: error sending request for url (http://h/x): refused")}), acme/b (all versions yanked), acme/c (${NOT_ASKED("Failed to connect to registry: error sending request for url (http://h/y): refused")})`,
      "Houdini launched without acme/a, acme/c: the package registry could not be reached and no version is installed; acme/b: all versions yanked. Try again when it answers.",
      ["acme/a", "acme/c"],
    ],
    ["a package no registry knows: no advice to wait", "Project is ready without acme/x (not found in registry)", "Project is ready without acme/x: not found in registry.", ["acme/x"]],
  ])("%s", (_, message, sentence, waitsFor) => {
    const prefix = message.startsWith("Project") ? "Project is ready without " : "Houdini launched without ";
    expect(describeLeftOut(message, prefix)).toEqual({ sentence, waitsFor });
  });

  it("leaves a text of another form to its caller", () => {
    expect(describeLeftOut("Houdini launched successfully", "Houdini launched without ")).toBeNull();
  });
});

describe("a progress step's text", () => {
  const LAUNCHED = "Houdini launched without ";
  it.each([
    ["a launch that left packages out: the card's sentence", `${LAUNCHED}acme/side (${NOT_ASKED(RAW_503)})`, "Houdini launched without acme/side: the package registry could not be reached (HTTP 503) and no version is installed. Try again when it answers."],
    ["a registry's transport failure: one sentence", `Resolving acme/side: ${RAW_503}`, "The package registry could not be reached (HTTP 503)."],
    ["any other text: as given", "Starting Houdini...", "Starting Houdini..."],
  ])("%s", (_, message, shown) => {
    expect(progressWords(message, LAUNCHED)).toBe(shown);
    expect(progressWords(message, LAUNCHED)).not.toContain("http://");
  });
});
