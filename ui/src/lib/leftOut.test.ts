import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { describeLeftOut, parseLeftOut, progressWords, registryFailureSentence } from "./leftOut";

const RAW_503 = "Failed to connect to registry: HTTP status 503 Service Unavailable for url (http://127.0.0.1:9/api/v1/packages/acme/side)";
const RAW_SILENT = "Failed to connect to registry: error sending request for url (http://127.0.0.1:9/api/v1/packages/acme/side): Operation timed out after 1501 milliseconds with 0 bytes received";
const RAW_UNREADABLE = "Failed to parse registry data: error decoding response body for url (http://127.0.0.1:9/api/v1/packages/acme/side): expected value at line 1 column 1";
const NOT_ASKED = (detail: string) => `the package registries could not be asked (${detail}) and no version is installed`;
const NOT_READ = (detail: string) => `the package registry's answer could not be read (${detail}) and no version is installed`;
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
    [
      "a registry whose answer could not be read: it was asked, and no advice to wait for an answer",
      `Houdini launched without acme/side (${NOT_READ(RAW_UNREADABLE)}), acme/b (${NOT_ASKED(RAW_SILENT)})`,
      "Houdini launched without acme/side: the package registry's answer could not be read and no version is installed; acme/b: the package registry could not be reached and no version is installed. Try again when it answers.",
      ["acme/side", "acme/b"],
    ],
    ["a package no registry knows: no advice to wait", "Project is ready without acme/x (not found in registry)", "Project is ready without acme/x: not found in registry.", ["acme/x"]],
  ])("%s", (_, message, sentence, waitsFor) => {
    const prefix = message.startsWith("Project") ? "Project is ready without " : "Houdini launched without ";
    const note = describeLeftOut(message, prefix);
    // Under a title that already says what went without them, the packages and why, once.
    expect(note).toEqual({ sentence, reasons: sentence.slice(prefix.length), waitsFor });
    expect(note?.sentence).not.toContain("http://");
  });

  // The package manager's tests read the same table (tests/commands/quarn/project_pins_test.cpp).
  const reasons = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../../tests/fixtures/left_out_reasons.json"), "utf8")) as {
    cases: { status: number | null; why: string; card: string }[];
  };
  it.each(reasons.cases)("words the package manager's reason as the card says it (status $status)", ({ why, card }) => {
    const note = describeLeftOut(`Houdini launched without acme/side (${why})`, "Houdini launched without ");
    expect(note).toEqual({ sentence: `Houdini launched without acme/side${card}`, reasons: `acme/side${card}`, waitsFor: ["acme/side"] });
  });

  // The registries asked again about a package left out for want of their answer say they do not have it.
  it.each([
    [
      "the one package: not found, and no advice to wait",
      `Houdini launched without acme/side (${NOT_ASKED(RAW_SILENT)})`,
      ["acme/side"],
      "acme/side: not found in registry.",
    ],
    [
      "one of two: the other still waits for an answer",
      `Houdini launched without acme/a (${NOT_ASKED(RAW_SILENT)}), acme/b (${NOT_ASKED(RAW_SILENT)})`,
      ["acme/a"],
      "acme/a: not found in registry; acme/b: the package registry could not be reached and no version is installed. Try again when it answers.",
    ],
    [
      "a registry that had answered 503",
      `Houdini launched without acme/side (${ANSWERED(503, RAW_503)}), acme/b (all versions yanked)`,
      ["acme/side"],
      "acme/side: not found in registry; acme/b: all versions yanked.",
    ],
    ["a package the text does not name: as it was", `Houdini launched without acme/side (${ANSWERED(503, RAW_503)})`, ["acme/x"], "acme/side: the package registry answered HTTP 503 and no version is installed."],
  ])("a package the registries since called not found: %s", (_, message, notFound, reasons) => {
    const note = describeLeftOut(message, "Houdini launched without ", notFound);
    expect(note?.reasons).toBe(reasons);
    // Still waited on: a later list of it makes the note out of date.
    expect(note?.waitsFor).toEqual(describeLeftOut(message, "Houdini launched without ")?.waitsFor);
  });

  it("leaves a text of another form to its caller", () => {
    expect(describeLeftOut("Houdini launched successfully", "Houdini launched without ")).toBeNull();
  });
});

describe("a registry's failure in one sentence", () => {
  // The backend's "Failed to install packages for project '…': " around what the sync's fetch of an
  // exact version met, as it words a run that could not install the project's packages.
  const SYNC = (version: string, failure: string) => `Failed to install packages for project 'Pyro': Failed to resolve acme/pyro-kit ${version} from registry: ${failure}`;
  const URL = "http://127.0.0.1:9/v1/registry/packages/acme/pyro-kit/1.2.1";
  const SILENT = `Failed to connect to registry: error sending request for url (${URL}): Operation timed out after 1501 milliseconds with 0 bytes received`;
  const NOT_AGAIN = "Failed to connect to registry: 'vostrelle' gave no answer to an earlier request of this run and was not asked again (Operation timed out after 1501 milliseconds with 0 bytes received)";
  const STATUS = `Failed to connect to registry: HTTP status 503 Service Unavailable for url (${URL})`;
  const STALLED = `Failed to parse registry data: error reading response body for url (${URL}): Operation timed out after 1501 milliseconds with 3 out of 14 bytes received`;
  const GARBLED = `Failed to parse registry data: error decoding response body for url (${URL}): expected value at line 1 column 1`;
  it.each([
    ["no answer: not reached", RAW_SILENT, "The package registry could not be reached."],
    ["an error status: it answered", RAW_503, "The package registry answered HTTP 503."],
    ["an answer that does not read: it was asked", RAW_UNREADABLE, "The package registry's answer could not be read."],
    ["a sync's fetch with no answer: the package, its version and that", SYNC("1.2.1", SILENT), "Could not install acme/pyro-kit 1.2.1: the package registry could not be reached."],
    ["a sync's fetch not asked again in the run", SYNC("1.2.1", NOT_AGAIN), "Could not install acme/pyro-kit 1.2.1: the package registry could not be reached."],
    ["a sync's fetch with an error status", SYNC("1.2.1", STATUS), "Could not install acme/pyro-kit 1.2.1: the package registry answered HTTP 503."],
    ["a sync's fetch whose answer stopped coming", SYNC("1.2.1", STALLED), "Could not install acme/pyro-kit 1.2.1: the package registry's answer could not be read."],
    ["a sync's fetch whose answer does not decode", SYNC("1.2.1", GARBLED), "Could not install acme/pyro-kit 1.2.1: the package registry's answer could not be read."],
    ["a version text with spaces, as the project wrote it", SYNC(">=1.2, <2", STATUS), "Could not install acme/pyro-kit >=1.2, <2: the package registry answered HTTP 503."],
    ["a version the registry has not: the message names it already", SYNC("9.9.9", "Version '9.9.9' of package 'acme/pyro-kit' not found in registry"), null],
    ["no package before the failure: the registry alone", `Resolving acme/side: ${STATUS}`, "The package registry answered HTTP 503."],
    ["a resolution that failed for another cause before it: the registry alone", `Failed to resolve acme/a 1.0 from registry: bad; then ${SILENT}`, "The package registry could not be reached."],
    ["a git index that does not read: not the registry's answer over the network", "Failed to parse registry data: Failed to parse line 4 of /home/td/.quarn/index/acme/a.json", null],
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
