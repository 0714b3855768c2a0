// A project's package spec: "creator/slug", optionally "@" and a version ("acme/wave-tools@1.2.3",
// "studio/kit@2024.1") or "latest", split at its last "@" as the package manager splits it. A version
// is taken as written; the window writes and accepts no range, and `checkProjectSpec` says why a
// text is not a spec. Specs that arrive from elsewhere may still hold a range ("acme/wave-tools@^1.2"):
// `isVersionRange` tells them apart, and they name no version that can be installed.

export interface PackageSpec {
  /** The creator part of "creator/slug", null when the spec names the slug alone. */
  creator: string | null;
  slug: string;
  /** The text after the last "@" (a version, "latest" or a range), null when there is none. */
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

/** A semantic version as its texts: numbers stay digits, so that no size is lost. */
interface VersionText {
  numbers: string[];
  pre: string[];
  build: string[];
}

const DIGITS = /^\d+$/;
const NUMBER = /^(0|[1-9]\d*)$/;
const IDENT = /^[0-9A-Za-z-]+$/;

/** Dot-separated identifiers; a numeric one of a pre-release has no leading zero. */
function readIdentifiers(text: string, numericStrict: boolean): string[] | null {
  const ids = text.split(".");
  return ids.every((id) => IDENT.test(id) && !(numericStrict && DIGITS.test(id) && !NUMBER.test(id))) ? ids : null;
}

/** Strict Semantic Versioning 2.0.0 ("1.2.3", "2.0.0-beta.1+build.5"), numbers of any size; null otherwise. */
function readVersionText(text: string): VersionText | null {
  let rest = text;
  let build: string[] = [];
  const plus = rest.indexOf("+");
  if (plus >= 0) {
    const ids = readIdentifiers(rest.slice(plus + 1), false);
    if (!ids) return null;
    build = ids;
    rest = rest.slice(0, plus);
  }
  let pre: string[] = [];
  const dash = rest.indexOf("-");
  if (dash >= 0) {
    const ids = readIdentifiers(rest.slice(dash + 1), true);
    if (!ids) return null;
    pre = ids;
    rest = rest.slice(0, dash);
  }
  const numbers = rest.split(".");
  if (numbers.length !== 3 || !numbers.every((p) => NUMBER.test(p))) return null;
  return { numbers, pre, build };
}

const sign = (n: number) => (n < 0 ? -1 : n > 0 ? 1 : 0);

/** Byte by byte as UTF-8, which is code point order (UTF-16 units order some characters otherwise); a prefix ranks lower. */
export function compareTexts(a: string, b: string): number {
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    const x = a.codePointAt(i) ?? 0;
    const y = b.codePointAt(j) ?? 0;
    if (x !== y) return sign(x - y);
    i += x > 0xffff ? 2 : 1;
    j += y > 0xffff ? 2 : 1;
  }
  return sign(a.length - i - (b.length - j));
}

/** Digits compare as numbers of any size, lower than any other identifier; others as text. */
function compareIdentifier(a: string, b: string): number {
  const an = DIGITS.test(a);
  const bn = DIGITS.test(b);
  if (an && bn) return a.length !== b.length ? sign(a.length - b.length) : compareTexts(a, b);
  if (an !== bn) return an ? -1 : 1;
  return compareTexts(a, b);
}

/** Identifier by identifier; a list that runs out first ranks lower. */
function compareIdentifiers(a: readonly string[], b: readonly string[]): number {
  for (let i = 0; i < a.length && i < b.length; i++) {
    const c = compareIdentifier(a[i] ?? "", b[i] ?? "");
    if (c !== 0) return c;
  }
  return sign(a.length - b.length);
}

/** A release ranks above any of its pre-releases. */
function comparePre(a: readonly string[], b: readonly string[]): number {
  if (a.length === 0 || b.length === 0) return (a.length === 0 ? 1 : 0) - (b.length === 0 ? 1 : 0);
  return compareIdentifiers(a, b);
}

/**
 * The package manager's order of versions: semantic-version precedence (build metadata breaking
 * the remaining ties) when both are semantic versions, otherwise the plain texts byte by byte.
 * Negative, zero or positive as `a` is lower than, equal to or higher than `b`.
 */
export function compareVersions(a: string, b: string): number {
  const x = readVersionText(a);
  const y = readVersionText(b);
  if (!x || !y) return compareTexts(a, b);
  return compareIdentifiers(x.numbers, y.numbers) || comparePre(x.pre, y.pre) || compareIdentifiers(x.build, y.build);
}

/** The highest of a list in the package manager's order; of equal versions the last listed, as it walks the list. */
export function highestVersion<T>(items: readonly T[], version: (item: T) => string): T | null {
  return items.reduce<T | null>((best, item) => (best === null || compareVersions(version(item), version(best)) >= 0 ? item : best), null);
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
  /** A version as written or "latest"; null when the spec names none. */
  version: string | null;
}

export type ProjectSpecCheck = { ok: true; spec: ProjectSpec } | { ok: false; message: string };

const SEGMENT = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/;
// What only a range has: an operator, a list, a wildcard or a missing part.
const RANGE_SIGNS = /[\^~<>=*,|\s]|(^|\.)[xX](\.|$)/;

/** Whether a version text is one semantic version ("1.2.3", "2.0.0-beta.1+build.5"). */
export function isExactVersion(text: string): boolean {
  return readVersionText(text) !== null;
}

/** Whether a version text is a range rather than one version: an operator, a list, a blank, or an "x" or "*" part. */
export function isVersionRange(text: string): boolean {
  return RANGE_SIGNS.test(text);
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
 * "@" and a version as written or "latest". The text is taken as it is (the form trims it first).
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
  if (isVersionRange(version)) {
    return {
      ok: false,
      message: `“${version}” is a version range. A project pins one exact version, such as ${path}@1.2.3, or ${path}@latest.`,
    };
  }
  // Any other text is a version as written ("2024.1"); whether a registry lists it is the package check's to say.
  return { ok: true, spec: { path, creator, slug, version } };
}

/** The spec that names `path` at `version` ("latest" or a version; null for none). */
export function formatProjectSpec(path: string, version: string | null): string {
  return version === null ? path : `${path}@${version}`;
}
