// Whether a Houdini version lies in the range a registry publishes for a build ("houdiniCompat":
// ">=20.0, <21", "^21", "~20.5"), exactly as the package manager decides it: the window must name
// the same build a spec without a version pins, so it reads the range the same way.
//
// The Houdini version keeps its plain numbers (at most three count; other pieces are skipped). The
// range is a comma-separated list; each piece with fewer than three numbers is padded with ".0", and
// the list is read as a Cargo-style requirement: "=", ">", ">=", "<", "<=", "~", "^" (also no
// operator), and "*", "x" or "X" wildcards. A range that does not read admits nothing; an empty one
// admits everything.

const U64_MAX = (1n << 64n) - 1n;
const ASCII_SPACE = " \t\n\v\f\r";

function trimAscii(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && ASCII_SPACE.includes(text[start] ?? "")) start++;
  while (end > start && ASCII_SPACE.includes(text[end - 1] ?? "")) end--;
  return text.slice(start, end);
}

/** A Houdini version's piece: unsigned digits (one leading "+" allowed) that fit in 64 bits. */
function plainNumber(piece: string): bigint | null {
  const digits = piece.startsWith("+") ? piece.slice(1) : piece;
  if (!/^\d+$/.test(digits)) return null;
  const value = BigInt(digits);
  return value <= U64_MAX ? value : null;
}

/** A requirement's number: digits without a leading zero that fit in 64 bits. */
function readNumber(text: string): bigint | null {
  if (!/^(0|[1-9]\d*)$/.test(text)) return null;
  const value = BigInt(text);
  return value <= U64_MAX ? value : null;
}

function readIdentifiers(text: string, numericStrict: boolean): string[] | null {
  const ids = text.split(".");
  const ok = ids.every((id) => /^[0-9A-Za-z-]+$/.test(id) && !(numericStrict && /^0\d+$/.test(id)));
  return ok ? ids : null;
}

type Op = "=" | ">" | ">=" | "<" | "<=" | "~" | "^" | "*";

interface Comparator {
  op: Op;
  major: bigint;
  minor: bigint | null;
  patch: bigint | null;
  pre: string[];
  any: boolean;
}

const isWildcard = (part: string) => part === "*" || part === "x" || part === "X";

function readComparator(piece: string): Comparator | null {
  let text = piece;
  let op: Op | null = null;
  if (text.startsWith(">=") || text.startsWith("<=")) {
    op = text.slice(0, 2) as Op;
    text = text.slice(2);
  } else if (text !== "" && "><=~^".includes(text[0] ?? "")) {
    op = text[0] as Op;
    text = text.slice(1);
  }
  text = trimAscii(text);
  // Build metadata never takes part in matching.
  const plus = text.indexOf("+");
  if (plus >= 0) {
    if (!readIdentifiers(text.slice(plus + 1), false)) return null;
    text = text.slice(0, plus);
  }
  let preText: string | null = null;
  const dash = text.indexOf("-");
  if (dash >= 0) {
    preText = text.slice(dash + 1);
    text = text.slice(0, dash);
  }
  const parts = text.split(".");
  if (parts.length > 3) return null;
  let wildcard = false;
  const numbers: (bigint | null)[] = [];
  for (const part of parts) {
    if (isWildcard(part)) {
      wildcard = true;
      numbers.push(null);
      continue;
    }
    // A number after a wildcard ("*.0.0", "1.x.3") is not a requirement.
    if (wildcard) return null;
    const n = readNumber(part);
    if (n === null) return null;
    numbers.push(n);
  }
  const c: Comparator = { op: op ?? "^", major: 0n, minor: null, patch: null, pre: [], any: false };
  if (wildcard) {
    if (preText !== null || (op !== null && op !== "=")) return null;
    c.op = "*";
    if (numbers[0] === null) return { ...c, any: true };
  }
  c.major = numbers[0] ?? 0n;
  c.minor = numbers[1] ?? null;
  c.patch = numbers[2] ?? null;
  if (preText !== null) {
    if (c.patch === null) return null;
    const ids = readIdentifiers(preText, true);
    if (!ids) return null;
    c.pre = ids;
  }
  return c;
}

interface Version {
  major: bigint;
  minor: bigint;
  patch: bigint;
}

// The version tested is a release: it ranks above any pre-release of the same numbers.
const preVsRelease = (c: Comparator) => (c.pre.length === 0 ? 0 : 1);

function matchesExact(c: Comparator, v: Version): boolean {
  if (v.major !== c.major) return false;
  if (c.minor === null) return true;
  if (v.minor !== c.minor) return false;
  if (c.patch === null) return true;
  return v.patch === c.patch && preVsRelease(c) === 0;
}

function matchesGreater(c: Comparator, v: Version): boolean {
  if (v.major !== c.major) return v.major > c.major;
  if (c.minor === null) return false;
  if (v.minor !== c.minor) return v.minor > c.minor;
  if (c.patch === null) return false;
  if (v.patch !== c.patch) return v.patch > c.patch;
  return preVsRelease(c) > 0;
}

function matchesLess(c: Comparator, v: Version): boolean {
  if (v.major !== c.major) return v.major < c.major;
  if (c.minor === null) return false;
  if (v.minor !== c.minor) return v.minor < c.minor;
  if (c.patch === null) return false;
  return v.patch < c.patch;
}

function patchAtLeast(c: Comparator, v: Version): boolean {
  return c.patch !== null && v.patch >= c.patch;
}

function matchesOne(c: Comparator, v: Version): boolean {
  switch (c.op) {
    case "=":
      return matchesExact(c, v);
    case ">":
      return matchesGreater(c, v);
    case ">=":
      return matchesExact(c, v) || matchesGreater(c, v);
    case "<":
      return matchesLess(c, v);
    case "<=":
      return matchesExact(c, v) || matchesLess(c, v);
    case "~":
      if (v.major !== c.major) return false;
      if (c.minor === null) return true;
      if (v.minor !== c.minor) return false;
      return c.patch === null || patchAtLeast(c, v);
    case "^":
      if (v.major !== c.major) return false;
      if (c.minor === null) return true;
      if (c.patch === null) return c.major > 0n ? v.minor >= c.minor : v.minor === c.minor;
      if (c.major > 0n) return v.minor !== c.minor ? v.minor > c.minor : patchAtLeast(c, v);
      if (c.minor > 0n) return v.minor === c.minor && patchAtLeast(c, v);
      return v.minor === 0n && v.patch === c.patch;
    case "*":
      return c.any || (v.major === c.major && (c.minor === null || v.minor === c.minor));
  }
}

/** A range piece with its operator kept and its version padded to three numbers. */
export function normalizeConstraint(piece: string): string {
  const op = [">=", "<=", "<", "=", ">"].find((candidate) => piece.startsWith(candidate)) ?? "";
  const rest = trimAscii(piece.slice(op.length));
  const dots = rest.split(".").length - 1;
  return op + rest + (dots === 0 ? ".0.0" : dots === 1 ? ".0" : "");
}

/** Whether the Houdini version satisfies the range text a registry publishes for a build. */
export function checkVersionInRange(houdiniVersion: string, range: string): boolean {
  const numbers = houdiniVersion
    .split(".")
    .map(plainNumber)
    .filter((n): n is bigint => n !== null);
  const [major, minor = 0n, patch = 0n] = numbers;
  if (major === undefined) return false;
  const pieces = range
    .split(",")
    .map(trimAscii)
    .filter((p) => p !== "")
    .map(normalizeConstraint);
  if (pieces.length === 0) return true;
  const comparators = pieces.join(",").split(",").map((p) => readComparator(trimAscii(p)));
  if (comparators.some((c) => c === null)) return false;
  return comparators.every((c) => c !== null && matchesOne(c, { major, minor, patch }));
}
