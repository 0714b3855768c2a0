import { useEffect, useRef, useState } from "react";
import { create } from "zustand";
import { commands, type DevBuildOutcome } from "../../bindings";
import { BuildConsole, statusBadge, type BuildStatus } from "../../lib/buildConsole";
import { errorMessage, reportError } from "../../lib/errors";
import { useEvent } from "../../lib/useEvent";
import { FormError } from "../../components/forms";
import { Button, Chip } from "../../components/ui";

// The projects whose dev launches build "debug", for the cards' mark; filled in one call.
interface DebugBuildsState {
  ids: Set<string>;
  load: () => Promise<void>;
  mark: (projectId: string, debug: boolean) => void;
}

export const useDebugBuilds = create<DebugBuildsState>()((set, get) => ({
  ids: new Set(),
  load: async () => {
    try {
      set({ ids: new Set((await commands.listDebugBuildProjects()) ?? []) });
    } catch (error) {
      reportError("Failed to load the dev build profiles", error, { toast: false });
    }
  },
  mark: (projectId, debug) => {
    const ids = new Set(get().ids);
    if (debug) ids.add(projectId);
    else ids.delete(projectId);
    set({ ids });
  },
}));

const ANSI = new RegExp(`${String.fromCharCode(27)}\\[[0-9;]*m`, "g");

/** The console's plain text lines, as the build console writes them. */
export function plainLines(): { lines: string[]; sink: { clear: () => void; writeln: (text: string) => void } } {
  const lines: string[] = [];
  return {
    lines,
    sink: {
      clear: () => {
        lines.length = 0;
      },
      writeln: (text) => {
        lines.push(text.replace(ANSI, ""));
      },
    },
  };
}

function outcomeText(outcome: DevBuildOutcome): string {
  if (!outcome.ran) return "This project links no dev packages with a build step.";
  if (outcome.success) return `Built ${outcome.packagesBuilt} ${outcome.packagesBuilt === 1 ? "package" : "packages"}.`;
  return `The build failed${outcome.failedPackage ? ` in ${outcome.failedPackage}` : ""}.`;
}

/** The project's dev build: its profile, Build now, and the build's console as it runs. */
export function DevBuildSection({ projectId }: { projectId: string }) {
  const [profile, setProfile] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [building, setBuilding] = useState(false);
  const [outcome, setOutcome] = useState<DevBuildOutcome | null>(null);
  const [status, setStatus] = useState<BuildStatus>({ kind: "idle" });
  const [lines, setLines] = useState<string[]>([]);
  const consoleRef = useRef<{ console: BuildConsole; lines: string[] } | null>(null);
  const bottom = useRef<HTMLDivElement>(null);
  if (consoleRef.current === null) {
    const plain = plainLines();
    consoleRef.current = { console: new BuildConsole(plain.sink, setStatus), lines: plain.lines };
  }
  useEffect(() => {
    commands.getDevBuildProfile({ projectId }).then(setProfile, (e: unknown) => setError(errorMessage(e)));
  }, [projectId]);
  const feed = (apply: (c: BuildConsole) => void) => {
    const held = consoleRef.current;
    if (!held || !building) return;
    apply(held.console);
    setLines([...held.lines]);
    bottom.current?.scrollIntoView?.({ block: "nearest" });
  };
  useEvent("dev-build-start", (e) => feed((c) => c.handle({ name: "dev-build-start", payload: e.payload })));
  useEvent("dev-build-line", (e) => feed((c) => c.handle({ name: "dev-build-line", payload: e.payload })));
  useEvent("dev-build-outcome", (e) => feed((c) => c.handle({ name: "dev-build-outcome", payload: e.payload })));

  const choose = async (next: string) => {
    const before = profile;
    setProfile(next);
    useDebugBuilds.getState().mark(projectId, next === "debug");
    try {
      await commands.setDevBuildProfile({ projectId, profile: next });
    } catch (e) {
      setProfile(before);
      useDebugBuilds.getState().mark(projectId, before === "debug");
      reportError("Failed to change the build profile", e);
    }
  };
  const build = async () => {
    setBuilding(true);
    setOutcome(null);
    setError(null);
    try {
      setOutcome(await commands.buildDevPackages({ projectId, profile: profile ?? "release" }));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBuilding(false);
    }
  };
  const badge = statusBadge(status);
  return (
    <div className="space-y-2" data-testid="dev-build">
      <div className="flex flex-wrap items-center gap-2">
        <div role="radiogroup" aria-label="Build profile" className="inline-flex overflow-hidden rounded-md border border-white/10">
          {["release", "debug"].map((p) => (
            <button
              key={p}
              type="button"
              role="radio"
              aria-checked={profile === p}
              disabled={profile === null || building}
              onClick={() => void choose(p)}
              className={`px-3 py-1 text-xs focus-visible:outline-2 focus-visible:outline-indigo-400 ${profile === p ? "bg-indigo-600 text-white" : "text-zinc-300 hover:bg-white/10"}`}
            >
              {p === "release" ? "Release" : "Debug"}
            </button>
          ))}
        </div>
        <Button variant="primary" disabled={building || profile === null} onClick={() => void build()}>
          {building ? "Building…" : "Build now"}
        </Button>
        {badge ? <Chip tone={status.kind === "done" && status.success ? "accent" : status.kind === "building" ? "neutral" : "danger"}>{badge}</Chip> : null}
      </div>
      <FormError error={error} />
      {lines.length > 0 ? (
        // Focusable, so that a keyboard can scroll it.
        <div
          role="log"
          aria-label="Build output"
          tabIndex={0}
          className="max-h-48 overflow-auto rounded bg-black/60 p-2 font-mono text-[12px] leading-snug text-zinc-200 focus-visible:outline-2 focus-visible:outline-indigo-400"
        >
          {lines.map((line, i) => (
            <div key={i} className="whitespace-pre-wrap break-all">
              {line || " "}
            </div>
          ))}
          <div ref={bottom} />
        </div>
      ) : null}
      {outcome ? (
        <p className={`text-xs ${outcome.ran && !outcome.success ? "text-rose-300" : "text-zinc-300"}`} role="status">
          {outcomeText(outcome)}
          {outcome.logPath ? (
            <button type="button" className="ml-1 text-indigo-300 underline" onClick={() => void commands.logsOpen().catch((e: unknown) => reportError("Failed to open logs", e))}>
              Open the build log
            </button>
          ) : null}
        </p>
      ) : null}
    </div>
  );
}
