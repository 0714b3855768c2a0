// How the window words what the package manager could not do: a registry that did not answer or
// answered with an error status, and the packages a launch or a preparation went ahead without. The
// backend's own texts (which quote the registry's raw failure, its address included) stay behind
// "Details" and in the log.

/** How a registry's transport failure begins in the package manager's messages. */
const REGISTRY_FAILURE = "Failed to connect to registry: ";
/** How a left-out package's reason begins when the registries gave no answer. */
const NOT_ASKED = "the package registries could not be asked (";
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

/**
 * One sentence for a failure that is a registry's transport failure or error status ("The package
 * registry could not be reached.", "The package registry answered HTTP 503."); null for any other failure.
 */
export function registryFailureSentence(message: string): string | null {
  const at = message.indexOf(REGISTRY_FAILURE);
  return at < 0 ? null : `${registryPhrase(httpStatus(message.slice(at + REGISTRY_FAILURE.length)))}.`;
}

/** What to do while the registries do not answer: preparing cannot help. */
export const TRY_WHEN_REGISTRY_ANSWERS = "Try again when it answers.";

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

/** What a registry did about a left-out package: gave no answer, answered with an error status, or neither. */
type RegistryCause = "unreachable" | "answered" | null;

/** A left-out package's reason in the window's words, and what the registry did to cause it. */
function reasonOf(why: string): { text: string; cause: RegistryCause } {
  const answered = ANSWERED.exec(why);
  const open = answered ? answered[0].length - 1 : why.startsWith(NOT_ASKED) ? NOT_ASKED.length - 1 : -1;
  const detail = open < 0 ? null : enclosed(why, open);
  if (!detail) return { text: why, cause: null };
  const after = why.slice(detail.end).trim();
  const phrase = registryPhrase(answered?.[1] ?? null);
  const text = `${phrase.charAt(0).toLowerCase()}${phrase.slice(1)}${after ? ` ${after}` : ""}`;
  return { text, cause: answered ? "answered" : "unreachable" };
}

/** What a card says of a launch or preparation that went ahead without packages. */
export interface LeftOutNote {
  sentence: string;
  /** The packages whose registries' listing the note waits on: left out for want of it, or as "not found". */
  waitsFor: string[];
}

/**
 * Words the backend's "<prefix><name> (<why>), …" for a card ("<prefix>acme/a, acme/b: why; acme/c:
 * why."): the packages grouped by reason, a registry that could not be reached or that answered
 * with an error status said so (its status, never its address), and then what to do, which for an
 * unreachable registry is to try again when it answers. Null when the text is not of that form.
 */
export function describeLeftOut(message: string, prefix: string): LeftOutNote | null {
  if (!message.startsWith(prefix)) return null;
  const packages = parseLeftOut(message.slice(prefix.length));
  if (!packages) return null;
  const groups = new Map<string, { names: string[]; cause: RegistryCause }>();
  const waitsFor: string[] = [];
  for (const pkg of packages) {
    const reason = reasonOf(pkg.why);
    const group = groups.get(reason.text) ?? { names: [], cause: reason.cause };
    group.names.push(pkg.name);
    groups.set(reason.text, group);
    if (reason.cause !== null || pkg.why === "not found in registry") waitsFor.push(pkg.name);
  }
  const parts = [...groups.entries()].map(([reason, group]) => `${group.names.join(", ")}: ${reason}`);
  const unreachable = [...groups.values()].some((g) => g.cause === "unreachable");
  const sentence = `${prefix}${parts.join("; ")}.${unreachable ? ` ${TRY_WHEN_REGISTRY_ANSWERS}` : ""}`;
  return { sentence, waitsFor };
}

/**
 * A progress step's text as the stepper and the status line show it: a launch or preparation that
 * went ahead without packages (its text begins with `leftOutPrefix`) in the card's sentence, a
 * registry's transport failure or error status in one sentence, any other text as the backend gave it. The
 * registry's raw failure, its address included, never shows there.
 */
export function progressWords(message: string, leftOutPrefix: string): string {
  return describeLeftOut(message, leftOutPrefix)?.sentence ?? registryFailureSentence(message) ?? message;
}
