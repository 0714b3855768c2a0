import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { describeLeftOut, parseLeftOut, progressWords, registryFailureSentence } from "./leftOut";

const RAW_503 = "Failed to connect to registry: HTTP status 503 Service Unavailable for url (http://127.0.0.1:9/api/v1/packages/acme/side)";
const RAW_SILENT = "Failed to connect to registry: error sending request for url (http://127.0.0.1:9/api/v1/packages/acme/side): Operation timed out after 1501 milliseconds with 0 bytes received";
const NOT_ASKED = (detail: string) => `the package registries could not be asked (${detail}) and no version is installed`;
const ANSWERED = (status: number, detail: string) => `the package registry answered HTTP ${status} (${detail}) and no version is installed`;

describe("what a launch or preparation went ahead without", () => {
  it("splits the backend's list at its own parentheses, whatever the reasons quote", () => {
    expect(parseLeftOut(`acme/side (${NOT_ASKED(RAW_SILENT)}), acme/x (not found in registry)`)).toEqual([
      { name: "acme/side", why: NOT_ASKED(RAW_SILENT) },
      { name: "acme/x", why: "not found in registry" },
    ]);
    expect(parseLeftOut("acme/side (unclosed")).toBeNull();
    expect(parseLeftOut("no reason")).toBeNull();
  });

  it.each([
    [
      "a registry that did not answer: neither its address nor its raw error, and to try again when it answers",
      `Houdini launched without acme/side (${NOT_ASKED(RAW_SILENT)})`,
      "Houdini launched without acme/side: the package registry could not be reached and no version is installed. Try again when it answers.",
      ["acme/side"],
    ],
    [
      "a registry that answered 503: that it answered, with its status, and no advice to wait for an answer",
      `Project is ready without acme/side (${ANSWERED(503, RAW_503)})`,
      "Project is ready without acme/side: the package registry answered HTTP 503 and no version is installed.",
      ["acme/side"],
    ],
    [
      "packages grouped by cause, each cause said as it was",
      `Houdini launched without acme/a (${NOT_ASKED("Failed to connect to registry: error sending request for url (http://h/x): refused")}), acme/b (all versions yanked), acme/c (${NOT_ASKED("Failed to connect to registry: 'vostrelle' gave no answer to an earlier request of this run and was not asked again (refused)")}), acme/d (${ANSWERED(403, "Failed to connect to registry: HTTP status 403 Forbidden for url (http://h/d)")})`,
      "Houdini launched without acme/a, acme/c: the package registry could not be reached and no version is installed; acme/b: all versions yanked; acme/d: the package registry answered HTTP 403 and no version is installed. Try again when it answers.",
      ["acme/a", "acme/c", "acme/d"],
    ],
    ["a package no registry knows: no advice to wait", "Project is ready without acme/x (not found in registry)", "Project is ready without acme/x: not found in registry.", ["acme/x"]],
  ])("%s", (_, message, sentence, waitsFor) => {
    const prefix = message.startsWith("Project") ? "Project is ready without " : "Houdini launched without ";
    const note = describeLeftOut(message, prefix);
    expect(note).toEqual({ sentence, waitsFor });
    expect(note?.sentence).not.toContain("http://");
  });

  // The package manager's tests read the same table (tests/commands/quarn/project_pins_test.cpp).
  const reasons = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../../tests/fixtures/left_out_reasons.json"), "utf8")) as {
    cases: { status: number | null; why: string; card: string }[];
  };
  it.each(reasons.cases)("words the package manager's reason as the card says it (status $status)", ({ why, card }) => {
    const note = describeLeftOut(`Houdini launched without acme/side (${why})`, "Houdini launched without ");
    expect(note).toEqual({ sentence: `Houdini launched without acme/side${card}`, waitsFor: ["acme/side"] });
  });

  it("leaves a text of another form to its caller", () => {
    expect(describeLeftOut("Houdini launched successfully", "Houdini launched without ")).toBeNull();
  });
});

describe("a registry's failure in one sentence", () => {
  it.each([
    ["no answer: not reached", RAW_SILENT, "The package registry could not be reached."],
    ["an error status: it answered", RAW_503, "The package registry answered HTTP 503."],
    [
      "a sync that could not get an exact version names what the registry did",
      `Failed to install packages for project 'Exact': Failed to resolve acme/a 1.0 from registry: ${RAW_503}`,
      "The package registry answered HTTP 503.",
    ],
    ["any other failure: not the registry's", "Version '1.0' of package 'acme/a' not found in registry", null],
  ])("%s", (_, message, sentence) => {
    expect(registryFailureSentence(message)).toBe(sentence);
  });
});

describe("a progress step's text", () => {
  const LAUNCHED = "Houdini launched without ";
  it.each([
    ["a launch that left packages out: the card's sentence", `${LAUNCHED}acme/side (${ANSWERED(503, RAW_503)})`, "Houdini launched without acme/side: the package registry answered HTTP 503 and no version is installed."],
    ["a registry's failure: one sentence", `Resolving acme/side: ${RAW_SILENT}`, "The package registry could not be reached."],
    ["any other text: as given", "Starting Houdini...", "Starting Houdini..."],
  ])("%s", (_, message, shown) => {
    expect(progressWords(message, LAUNCHED)).toBe(shown);
    expect(progressWords(message, LAUNCHED)).not.toContain("http://");
  });
});
