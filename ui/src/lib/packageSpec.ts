// A project's package spec: "creator/slug", optionally "@" and an exact version or "latest"
// ("acme/wave-tools@1.2.3"), split at its last "@" as the package manager splits it. The window
// writes and accepts only that form; `checkProjectSpec` says why a text is not one.
//
// Projects stored before the window held to it may still carry a range ("acme/wave-tools@^1.2"):
// the ranges read the way the package manager reads them (comma-separated comparators, a bare
// version a caret, "*" / "x" wildcards, a pre-release only for a range that names one of the same
// version), so that such a project is still judged fairly against what is installed.

export interface PackageSpec {
  /** The creator part of "creator/slug", null when the spec names the slug alone. */
  creator: string | null;
  slug: string;
  /** The version range after the last "@", null for any version. */
  range: string | null;
}

/** Splits a spec at its last "@" (when that is neither its first nor its last character) and its path at the last "/". */
export function parsePackageSpec(spec: string): PackageSpec {
  const text = spec.trim();
  const at = text.lastIndexOf("@");
  const hasRange = at > 0 && at < text.length - 1;
  const path = hasRange ? text.slice(0, at) : text.replace(/@$/, "");
  const range = hasRange ? text.slice(at + 1).trim() : null;
  const slash = path.lastIndexOf("/");
  return { creator: slash >= 0 ? path.slice(0, slash) : null, slug: slash >= 0 ? path.slice(slash + 1) : path, range };
}

interface Version {
  major: number;
  minor: number;
  patch: number;
  pre: string[];
}

type Op = "=" | ">" | ">=" | "<" | "<=" | "~" | "^" | "*";
interface Comparator {
  op: Op;
  any: boolean;
  major: number;
  minor: number | null;
  patch: number | null;
  pre: string[];
}

const NUMBER = /^(0|[1-9]\d*)$/;
const IDENT = /^[0-9A-Za-z-]+$/;

function readIdentifiers(text: string): string[] | null {
  const ids = text.split(".");
  return ids.every((id) => IDENT.test(id)) ? ids : null;
}

export function parseVersion(text: string): Version | null {
  let rest = text.trim();
  const plus = rest.indexOf("+");
  if (plus >= 0) rest = rest.slice(0, plus);
  let pre: string[] = [];
  const dash = rest.indexOf("-");
  if (dash >= 0) {
    const ids = readIdentifiers(rest.slice(dash + 1));
    if (!ids) return null;
    pre = ids;
    rest = rest.slice(0, dash);
  }
  const parts = rest.split(".");
  if (parts.length !== 3 || !parts.every((p) => NUMBER.test(p))) return null;
  return { major: Number(parts[0]), minor: Number(parts[1]), patch: Number(parts[2]), pre };
}

function compareIdentifier(a: string, b: string): number {
  const an = NUMBER.test(a);
  const bn = NUMBER.test(b);
  if (an && bn) return Number(a) - Number(b);
  if (an !== bn) return an ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Identifier by identifier; a list that runs out first ranks lower. */
function compareIdentifiers(a: string[], b: string[]): number {
  for (let i = 0; i < a.length && i < b.length; i++) {
    const c = compareIdentifier(a[i] ?? "", b[i] ?? "");
    if (c !== 0) return c;
  }
  return a.length - b.length;
}

/** A release ranks above any of its pre-releases. */
function comparePre(a: string[], b: string[]): number {
  if (a.length === 0 || b.length === 0) return (a.length === 0 ? 1 : 0) - (b.length === 0 ? 1 : 0);
  return compareIdentifiers(a, b);
}

function buildMetadata(text: string): string[] {
  const plus = text.indexOf("+");
  return plus < 0 ? [] : text.slice(plus + 1).split(".");
}

/**
 * The package manager's order of versions: semantic-version precedence (build metadata breaking
 * the remaining ties) when both are exact versions, otherwise the plain texts byte by byte.
 */
export function compareVersions(a: string, b: string): number {
  const x = isExactVersion(a) ? parseVersion(a) : null;
  const y = isExactVersion(b) ? parseVersion(b) : null;
  if (!x || !y) return a < b ? -1 : a > b ? 1 : 0;
  return (
    x.major - y.major ||
    x.minor - y.minor ||
    x.patch - y.patch ||
    comparePre(x.pre, y.pre) ||
    compareIdentifiers(buildMetadata(a), buildMetadata(b))
  );
}

const WILDCARD = new Set(["*", "x", "X"]);

function readComparator(input: string): Comparator | null {
  let text = input;
  let op: Op | null = null;
  for (const candidate of [">=", "<=", ">", "<", "=", "~", "^"] as const) {
    if (text.startsWith(candidate)) {
      op = candidate;
      text = text.slice(candidate.length);
      break;
    }
  }
  text = text.trim();
  const plus = text.indexOf("+");
  if (plus >= 0) text = text.slice(0, plus);
  let pre: string[] = [];
  const dash = text.indexOf("-");
  const hasPre = dash >= 0;
  if (hasPre) {
    const ids = readIdentifiers(text.slice(dash + 1));
    if (!ids) return null;
    pre = ids;
    text = text.slice(0, dash);
  }
  const parts = text.split(".");
  if (parts.length === 0 || parts.length > 3) return null;
  const numbers: (number | null)[] = [];
  let wildcard = false;
  for (const part of parts) {
    if (WILDCARD.has(part)) {
      wildcard = true;
      numbers.push(null);
      continue;
    }
    if (wildcard || !NUMBER.test(part)) return null;
    numbers.push(Number(part));
  }
  if (wildcard && (hasPre || (op !== null && op !== "="))) return null;
  if (wildcard && numbers[0] === null) return { op: "*", any: true, major: 0, minor: null, patch: null, pre: [] };
  const patch = numbers[2] ?? null;
  if (hasPre && patch === null) return null;
  return { op: wildcard ? "*" : (op ?? "^"), any: false, major: numbers[0] ?? 0, minor: numbers[1] ?? null, patch, pre };
}

// Compares a version with a comparator's partial version: only the parts the comparator names count.
function comparePartial(c: Comparator, v: Version): number {
  if (v.major !== c.major) return v.major - c.major;
  if (c.minor === null) return 0;
  if (v.minor !== c.minor) return v.minor - c.minor;
  if (c.patch === null) return 0;
  if (v.patch !== c.patch) return v.patch - c.patch;
  return comparePre(v.pre, c.pre);
}

function patchAtLeast(c: Comparator, v: Version): boolean {
  if (v.patch !== c.patch) return v.patch > (c.patch ?? 0);
  return comparePre(v.pre, c.pre) >= 0;
}

function matchesOne(c: Comparator, v: Version): boolean {
  switch (c.op) {
    case "=":
      return comparePartial(c, v) === 0;
    case ">":
      return comparePartial(c, v) > 0;
    case ">=":
      return comparePartial(c, v) >= 0;
    case "<":
      return comparePartial(c, v) < 0;
    case "<=":
      return comparePartial(c, v) <= 0;
    case "~":
      if (v.major !== c.major) return false;
      if (c.minor === null) return true;
      if (v.minor !== c.minor) return false;
      return c.patch === null || patchAtLeast(c, v);
    case "^":
      if (v.major !== c.major) return false;
      if (c.minor === null) return true;
      if (c.patch === null) return c.major > 0 ? v.minor >= c.minor : v.minor === c.minor;
      if (c.major > 0) return v.minor !== c.minor ? v.minor > c.minor : patchAtLeast(c, v);
      if (c.minor > 0) return v.minor === c.minor && patchAtLeast(c, v);
      return v.minor === 0 && v.patch === c.patch && comparePre(v.pre, c.pre) >= 0;
    case "*":
      return c.any || (v.major === c.major && (c.minor === null || v.minor === c.minor));
  }
}

/**
 * Whether a range admits a version. A range or a version that does not read as one is taken as
 * admitting it: a package is never called unused on a guess.
 */
export function rangeAdmits(range: string | null, versionText: string): boolean {
  if (range === null || range.trim() === "" || range.trim() === "latest") return true;
  const version = parseVersion(versionText);
  const comparators = range.split(",").map((piece) => readComparator(piece.trim()));
  if (!version || comparators.some((c) => c === null)) return true;
  const list = comparators as Comparator[];
  if (!list.every((c) => matchesOne(c, version))) return false;
  if (version.pre.length === 0) return true;
  return list.some((c) => c.pre.length > 0 && c.major === version.major && c.minor === version.minor && c.patch === version.patch);
}

/**
 * Whether a project's spec can resolve to an installed package. The store lists a package by its
 * slug (or by "creator/slug"): the creators are compared only when both sides name one.
 */
export function specResolvesTo(spec: string, installed: { name: string; version: string }): boolean {
  const wanted = parsePackageSpec(spec);
  const have = parsePackageSpec(installed.name);
  if (wanted.slug !== have.slug) return false;
  if (wanted.creator !== null && have.creator !== null && wanted.creator !== have.creator) return false;
  // An exact version is looked up as written: another release of the same line does not answer it.
  if (wanted.range !== null && isExactVersion(wanted.range)) return wanted.range === installed.version;
  return rangeAdmits(wanted.range, installed.version);
}

/**
 * "creator/slug" for an installed package, which the store lists by its slug alone: the creator is
 * taken from the package paths the window knows (project specs, the account's library) when they
 * name exactly one creator for the slug; otherwise the name stays as listed.
 */
export function fullPackageName(name: string, knownPaths: readonly string[]): string {
  if (name.includes("/")) return name;
  const creators = new Set<string>();
  for (const path of knownPaths) {
    const { creator, slug } = parsePackageSpec(path);
    if (creator && slug === name) creators.add(creator);
  }
  const [only] = creators;
  return creators.size === 1 && only ? `${only}/${name}` : name;
}

/** What a spec field shows before anything is typed in it. */
export const PACKAGE_SPEC_PLACEHOLDER = "creator/package or creator/package@1.2.3";

/** One line on the form that says what a spec may be. */
export const PACKAGE_SPEC_HINT = "A package is creator/package, optionally with @ and an exact version (1.2.3) or @latest.";

/** A valid project package spec, taken apart. */
export interface ProjectSpec {
  /** "creator/slug". */
  path: string;
  creator: string;
  slug: string;
  /** An exact version or "latest"; null when the spec names none (the newest installed, else the newest published). */
  version: string | null;
}

export type ProjectSpecCheck = { ok: true; spec: ProjectSpec } | { ok: false; message: string };

const SEGMENT = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/;
const NUMERIC = "(?:0|[1-9]\\d*)";
const IDENTIFIERS = "[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*";
const EXACT_VERSION = new RegExp(`^${NUMERIC}\\.${NUMERIC}\\.${NUMERIC}(?:-${IDENTIFIERS})?(?:\\+${IDENTIFIERS})?$`);
// What only a range has: an operator, a list, a wildcard or a missing part.
const RANGE_SIGNS = /[\^~<>=*,|\s]|(^|\.)[xX](\.|$)/;

/** Whether a version text is one exact release ("1.2.3", "2.0.0-beta.1+build.5"). */
export function isExactVersion(text: string): boolean {
  return EXACT_VERSION.test(text);
}

function pathProblem(path: string): string | null {
  const parts = path.split("/");
  if (parts.length !== 2 || parts[0] === "" || parts[1] === "") {
    return `“${path}” is not a package name: write it as creator/package, such as acme/pyro-kit.`;
  }
  const bad = parts.find((part) => !SEGMENT.test(part));
  if (bad !== undefined) {
    return `“${bad}” in “${path}” may hold only lower-case letters, digits and inner hyphens.`;
  }
  return null;
}

/**
 * Checks a spec as the project form and the package picker accept it: "creator/slug", optionally
 * "@" and an exact version or "latest". The text is taken as it is (the form trims it first).
 */
export function checkProjectSpec(text: string): ProjectSpecCheck {
  if (text === "") return { ok: false, message: "Write a package as creator/package." };
  const at = text.lastIndexOf("@");
  const path = at > 0 ? text.slice(0, at) : text;
  const problem = pathProblem(path);
  if (problem) return { ok: false, message: problem };
  const [creator = "", slug = ""] = path.split("/");
  if (at <= 0) return { ok: true, spec: { path, creator, slug, version: null } };
  const version = text.slice(at + 1);
  if (version === "") return { ok: false, message: `Add a version after the @ of “${text}”, or remove the @.` };
  if (version === "latest" || isExactVersion(version)) return { ok: true, spec: { path, creator, slug, version } };
  if (RANGE_SIGNS.test(version) || /^\d+(\.\d+)?$/.test(version)) {
    return {
      ok: false,
      message: `“${version}” is a version range. A project pins one exact version, such as ${path}@1.2.3, or ${path}@latest.`,
    };
  }
  return { ok: false, message: `“${version}” is not a version: write an exact one, such as ${path}@1.2.3, or ${path}@latest.` };
}

/** The spec that names `path` at `version` ("latest" or an exact version; null for none). */
export function formatProjectSpec(path: string, version: string | null): string {
  return version === null ? path : `${path}@${version}`;
}
