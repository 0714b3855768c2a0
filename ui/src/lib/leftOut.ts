// How the window words what the package manager could not do: a registry that did not answer,
// answered with an error status or answered with what could not be read, and the packages a launch
// or a preparation went ahead without. The backend's own texts (which quote the registry's raw
// failure, its address included) stay behind "Details" and in the log.

/** How a registry's transport failure begins in the package manager's messages. */
const REGISTRY_FAILURE = "Failed to connect to registry: ";
/**
 * How an answer of a registry that could not be read shows in the package manager's messages: its
 * body did not decode as the record asked for, or stopped coming.
 */
const UNREADABLE_ANSWER = /Failed to parse registry data: error (?:decoding|reading) response body\b/;
/** How a left-out package's reason begins when the registries gave no answer. */
const NOT_ASKED = "the package registries could not be asked (";
/** How a left-out package's reason begins when a registry answered with what could not be read. */
const NOT_READ = "the package registry's answer could not be read (";
/** How a left-out package's reason begins when a registry answered with an error status. */
const ANSWERED = /^the package registry answered HTTP (\d{3}) \(/;

/** The HTTP status a registry's failure quotes ("HTTP status 503 Service Unavailable for url (…)"), or null. */
function httpStatus(text: string): string | null {
  return /\bHTTP status (\d{3})\b/.exec(text)?.[1] ?? null;
}

/**
 * "The package registry answered HTTP 503" when it answered with that status, else "The package
 * registry could not be reached"; without the full stop.
 */
function registryPhrase(status: string | null): string {
  return status ? `The package registry answered HTTP ${status}` : "The package registry could not be reached";
}

const UNREADABLE_PHRASE = "The package registry's answer could not be read";

function lowerFirst(text: string): string {
  return `${text.charAt(0).toLowerCase()}${text.slice(1)}`;
}

/** Where the first registry failure of a message begins, and what the registry did in words; null when it has none. */
function firstRegistryFailure(message: string): { at: number; phrase: string } | null {
  const connect = message.indexOf(REGISTRY_FAILURE);
  const unreadable = UNREADABLE_ANSWER.exec(message)?.index ?? -1;
  if (connect >= 0 && (unreadable < 0 || connect < unreadable)) {
    return { at: connect, phrase: registryPhrase(httpStatus(message.slice(connect + REGISTRY_FAILURE.length))) };
  }
  return unreadable >= 0 ? { at: unreadable, phrase: UNREADABLE_PHRASE } : null;
}

/**
 * The package and version whose fetch met the registry failure at `at`: the sync's "Failed to resolve
 * <package> <version> from registry: " right before it. Null when the failure is not that one's.
 */
function resolvedBefore(message: string, at: number): { name: string; version: string } | null {
  const before = message.slice(0, at);
  const start = before.lastIndexOf("Failed to resolve ");
  if (start < 0) return null;
  const [, name, version] = /^Failed to resolve (\S+) (.+) from registry: $/.exec(before.slice(start)) ?? [];
  return name && version ? { name, version } : null;
}

/**
 * One sentence for a failure that is a registry's: no answer, an error status, or an answer that
 * could not be read. With the package and version a sync was fetching, both are named ("Could not
 * install acme/a 1.2.1: the package registry could not be reached."); else the registry alone ("The
 * package registry answered HTTP 503."). Null for any other failure.
 */
export function registryFailureSentence(message: string): string | null {
  const failure = firstRegistryFailure(message);
  if (!failure) return null;
  const pkg = resolvedBefore(message, failure.at);
  return pkg ? `Could not install ${pkg.name} ${pkg.version}: ${lowerFirst(failure.phrase)}.` : `${failure.phrase}.`;
}

/** What to do while the registries do not answer: preparing cannot help. */
export const TRY_WHEN_REGISTRY_ANSWERS = "Try again when it answers.";

/** A left-out package's reason, in the package manager's words, when no registry has the package. */
export const NOT_IN_REGISTRY = "not found in registry";

// The text inside the parenthesis that opens at `open`, and the index after its closing one; null when it never closes.
function enclosed(text: string, open: number): { inner: string; end: number } | null {
  let depth = 0;
  for (let i = open; i < text.length; i += 1) {
    if (text[i] === "(") depth += 1;
    else if (text[i] === ")") {
      depth -= 1;
      if (depth === 0) return { inner: text.slice(open + 1, i), end: i + 1 };
    }
  }
  return null;
}

/** One package a launch or preparation left out, and why, as the backend said it. */
export interface LeftOutPackage {
  name: string;
  why: string;
}

/** "acme/a (why), acme/b (why)" split into its packages; null when the text is not of that form. */
export function parseLeftOut(list: string): LeftOutPackage[] | null {
  const out: LeftOutPackage[] = [];
  let rest = list;
  while (rest !== "") {
    const open = rest.indexOf(" (");
    if (open <= 0) return null;
    const reason = enclosed(rest, open + 1);
    if (!reason) return null;
    out.push({ name: rest.slice(0, open), why: reason.inner });
    rest = rest.slice(reason.end);
    if (rest.startsWith(", ")) rest = rest.slice(2);
    else if (rest !== "") return null;
  }
  return out.length > 0 ? out : null;
}

/**
 * What a registry did about a left-out package: gave no answer, answered with an error status,
 * answered with what could not be read, or neither.
 */
type RegistryCause = "unreachable" | "answered" | "unreadable" | null;

/** How a left-out package's reason begins for each thing a registry did: the cause, its words, and where the quoted error opens. */
function causeOf(why: string): { cause: Exclude<RegistryCause, null>; phrase: string; open: number } | null {
  const answered = ANSWERED.exec(why);
  if (answered) return { cause: "answered", phrase: registryPhrase(answered[1] ?? null), open: answered[0].length - 1 };
  if (why.startsWith(NOT_ASKED)) return { cause: "unreachable", phrase: registryPhrase(null), open: NOT_ASKED.length - 1 };
  if (why.startsWith(NOT_READ)) return { cause: "unreadable", phrase: UNREADABLE_PHRASE, open: NOT_READ.length - 1 };
  return null;
}

/** A left-out package's reason in the window's words, and what the registry did to cause it. */
function reasonOf(why: string): { text: string; cause: RegistryCause } {
  const found = causeOf(why);
  const detail = found ? enclosed(why, found.open) : null;
  if (!found || !detail) return { text: why, cause: null };
  const after = why.slice(detail.end).trim();
  return { text: `${lowerFirst(found.phrase)}${after ? ` ${after}` : ""}`, cause: found.cause };
}

/** What a card says of a launch or preparation that went ahead without packages. */
export interface LeftOutNote {
  /** The whole of it, for a line that has no title of its own (the stepper): "<prefix>acme/a: why.". */
  sentence: string;
  /** The packages and why, for under a title that already says what went without them: "acme/a: why.". */
  reasons: string;
  /** The packages whose registries' listing the note waits on: left out for want of it, or as "not found". */
  waitsFor: string[];
}

/**
 * Words the backend's "<prefix><name> (<why>), …" for a card ("acme/a, acme/b: why; acme/c: why.",
 * and the same after the prefix for the stepper): the packages grouped by reason, a registry that
 * could not be reached, answered with an error status or answered with what could not be read said
 * so (its status, never its address), and then what to do, which for an unreachable registry is to
 * try again when it answers. The packages of `notFound`, which the registries have since said they
 * do not have, are worded as a run that met that answer words them: the earlier reason is no longer
 * why they are missing. Null when the text is not of that form.
 */
export function describeLeftOut(message: string, prefix: string, notFound: readonly string[] = []): LeftOutNote | null {
  if (!message.startsWith(prefix)) return null;
  const packages = parseLeftOut(message.slice(prefix.length));
  if (!packages) return null;
  const groups = new Map<string, { names: string[]; cause: RegistryCause }>();
  const waitsFor: string[] = [];
  for (const pkg of packages) {
    const why = notFound.includes(pkg.name) ? NOT_IN_REGISTRY : pkg.why;
    const reason = reasonOf(why);
    const group = groups.get(reason.text) ?? { names: [], cause: reason.cause };
    group.names.push(pkg.name);
    groups.set(reason.text, group);
    if (reason.cause !== null || why === NOT_IN_REGISTRY) waitsFor.push(pkg.name);
  }
  const parts = [...groups.entries()].map(([reason, group]) => `${group.names.join(", ")}: ${reason}`);
  const unreachable = [...groups.values()].some((g) => g.cause === "unreachable");
  const reasons = `${parts.join("; ")}.${unreachable ? ` ${TRY_WHEN_REGISTRY_ANSWERS}` : ""}`;
  return { sentence: `${prefix}${reasons}`, reasons, waitsFor };
}

/**
 * A progress step's text as the stepper and the status line show it: a launch or preparation that
 * went ahead without packages (its text begins with `leftOutPrefix`) in the card's sentence, a
 * registry's failure in one sentence, any other text as the backend gave it. The
 * registry's raw failure, its address included, never shows there.
 */
export function progressWords(message: string, leftOutPrefix: string): string {
  return describeLeftOut(message, leftOutPrefix)?.sentence ?? registryFailureSentence(message) ?? message;
}
