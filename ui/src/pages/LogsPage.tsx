import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { commands, events, type EventName } from "../bindings";
import { Button } from "../components/ui/basic";
import { BuildConsole, folderOf, snapshotIsBuilding, statusBadge, type BuildEvent, type BuildStatus } from "../lib/buildConsole";
import { errorMessage } from "../lib/errors";

const POLL_MS = 2000;
const STICK_PX = 40;
const BUILD_EVENTS = ["dev-build-start", "dev-build-line", "dev-build-outcome", "dev-build-launch-error"] as const;

type Tab = "app" | "build";

type Report = { kind: "idle" } | { kind: "saving" } | { kind: "saved"; path: string } | { kind: "error"; message: string };

/** Calls `refresh` whenever the window gains the focus or the page becomes visible. */
function useOnReturn(refresh: () => void) {
  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState === "visible") refresh();
    };
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [refresh]);
}

function AppLogTab() {
  const [text, setText] = useState("");
  const box = useRef<HTMLPreElement>(null);
  // Whether the view follows the end: true until the user scrolls away from the bottom.
  const stick = useRef(true);

  useEffect(() => {
    let alive = true;
    const read = () =>
      commands.readAppLog()
        .then((t) => alive && setText(t))
        .catch(() => {});
    read();
    const timer = window.setInterval(read, POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, []);

  useLayoutEffect(() => {
    const el = box.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [text]);

  const onScroll = () => {
    const el = box.current;
    if (el) stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX;
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col gap-2">
      <div className="flex items-center justify-between gap-2 text-xs text-zinc-400">
        <span className="font-mono">~/.vostrelle/logs/vostrelle.log</span>
        <Button variant="ghost" onClick={() => commands.openLogsDir().catch(() => {})}>
          Reveal folder
        </Button>
      </div>
      {/* Focusable, so the log scrolls from the keyboard too. */}
      <pre
        ref={box}
        onScroll={onScroll}
        tabIndex={0}
        role="region"
        aria-label="Application log"
        data-testid="app-log"
        className="min-h-0 flex-1 overflow-auto whitespace-pre-wrap break-words rounded-md bg-black/40 p-3 font-mono text-xs text-zinc-200"
      >
        {text === "" ? <span className="text-zinc-400">No log output yet.</span> : text}
      </pre>
    </div>
  );
}

function BuildTab({ visible, onBuilding }: { visible: boolean; onBuilding: () => void }) {
  const host = useRef<HTMLDivElement>(null);
  const consoleRef = useRef<BuildConsole | null>(null);
  const [status, setStatus] = useState<BuildStatus>({ kind: "idle" });
  const onBuildingRef = useRef(onBuilding);
  onBuildingRef.current = onBuilding;

  const takeSnapshot = useCallback(async () => {
    try {
      const snapshot = await commands.devBuildSnapshot();
      consoleRef.current?.applySnapshot(snapshot);
      if (snapshotIsBuilding(snapshot)) onBuildingRef.current();
    } catch {
      // No snapshot: the live events still fill the console.
    }
  }, []);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const term = new Terminal({
      fontFamily: "ui-monospace, SFMono-Regular, Menlo, monospace",
      fontSize: 12,
      scrollback: 10000,
      convertEol: true,
      disableStdin: true,
      theme: { background: "#0b0f0d", foreground: "#d6e2dc" },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    const buildConsole = new BuildConsole(term, setStatus);
    consoleRef.current = buildConsole;
    const refit = () => {
      try {
        if (el.clientWidth > 0 && el.clientHeight > 0) fit.fit();
      } catch {
        // A box without a size yet cannot be measured.
      }
    };
    const resize = new ResizeObserver(refit);
    resize.observe(el);

    // Subscribe first and hold events back, then replay the snapshot, then the held events:
    // nothing that happens in between is lost, and the sequence filter drops repeats.
    let held: BuildEvent[] | null = [];
    const deliver = (event: BuildEvent) => {
      if (held) {
        held.push(event);
        return;
      }
      buildConsole.handle(event);
      if (event.name === "dev-build-start") onBuildingRef.current();
    };
    const unlisteners = BUILD_EVENTS.map((name: EventName) =>
      events.listen(name, (e) => deliver({ name, payload: e.payload } as BuildEvent)),
    );
    let alive = true;
    void takeSnapshot().finally(() => {
      if (!alive) return;
      const queued = held ?? [];
      held = null;
      for (const event of queued) deliver(event);
      refit();
      term.refresh(0, term.rows - 1);
    });
    return () => {
      alive = false;
      unlisteners.forEach((unlisten) => unlisten());
      resize.disconnect();
      consoleRef.current = null;
      term.dispose();
    };
  }, [takeSnapshot]);

  useOnReturn(takeSnapshot);

  const badge = statusBadge(status);
  return (
    <div className={visible ? "flex min-h-0 flex-1 flex-col gap-2" : "hidden"}>
      <div className="flex items-center gap-2 text-xs text-zinc-300">
        <span>Dev package build</span>
        {badge ? (
          <span data-testid="build-badge" className="rounded bg-white/10 px-1.5 py-0.5 text-[11px]">
            {badge}
          </span>
        ) : null}
      </div>
      <div className="relative flex min-h-0 flex-1 flex-col">
        <div ref={host} data-testid="build-console" className="min-h-0 flex-1 overflow-hidden rounded-md p-1" style={{ background: "#0b0f0d" }} />
        {status.kind === "idle" ? (
          <p data-testid="build-empty" className="pointer-events-none absolute inset-x-0 top-1/3 px-6 text-center text-xs text-zinc-400">
            No build yet. Launching a project with its dev packages builds them here, line by line.
          </p>
        ) : null}
      </div>
    </div>
  );
}

export function LogsPage() {
  const [tab, setTab] = useState<Tab>("app");
  const [report, setReport] = useState<Report>({ kind: "idle" });

  const saveReport = async () => {
    setReport({ kind: "saving" });
    try {
      setReport({ kind: "saved", path: await commands.createErrorReport() });
    } catch (error) {
      setReport({ kind: "error", message: errorMessage(error) });
    }
  };

  const tabClass = (t: Tab) =>
    `rounded-md px-3 py-1 text-xs ${tab === t ? "bg-white/10 text-zinc-100" : "text-zinc-400 hover:text-zinc-200"}`;

  return (
    <div data-page="logs" className="flex h-full flex-col">
      <header className="flex h-12 shrink-0 items-center gap-2 border-b border-white/10 px-4">
        <h1 className="flex-1 text-sm font-semibold">Logs</h1>
        <Button onClick={saveReport} disabled={report.kind === "saving"}>
          {report.kind === "saving" ? "Saving…" : "Save error report"}
        </Button>
        <Button disabled title="Coming soon — sending reports to Vostrelle isn't enabled yet.">
          Send to Vostrelle
        </Button>
        <Button variant="ghost" onClick={() => commands.logsClose().catch(() => {})}>
          Close
        </Button>
      </header>
      <main className="flex min-h-0 flex-1 flex-col">
      {report.kind === "saved" ? (
        <div role="status" className="mx-4 mt-3 flex items-center justify-between gap-2 rounded-md bg-emerald-900/40 p-2 text-xs text-emerald-100">
          <div className="min-w-0">
            <p className="font-medium">Error report saved</p>
            <p className="truncate font-mono" title={report.path}>
              {report.path}
            </p>
          </div>
          <Button onClick={() => void commands.openPath({ path: folderOf(report.path) }).catch(() => {})}>Show in folder</Button>
        </div>
      ) : null}
      {report.kind === "error" ? (
        <div role="alert" className="mx-4 mt-3 rounded-md bg-rose-900/40 p-2 text-xs text-rose-100">
          <p className="font-medium">Couldn't create error report</p>
          <p>{report.message}</p>
        </div>
      ) : null}
      <div role="tablist" aria-label="Log source" className="flex gap-1 px-4 pt-3">
        <button type="button" role="tab" aria-selected={tab === "app"} className={tabClass("app")} onClick={() => setTab("app")}>
          App
        </button>
        <button type="button" role="tab" aria-selected={tab === "build"} className={tabClass("build")} onClick={() => setTab("build")}>
          Build
        </button>
      </div>
      <div className="flex min-h-0 flex-1 flex-col p-4">
        {tab === "app" ? <AppLogTab /> : null}
        <BuildTab visible={tab === "build"} onBuilding={() => setTab("build")} />
      </div>
      </main>
    </div>
  );
}
