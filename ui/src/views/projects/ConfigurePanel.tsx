import { useState, type ReactNode } from "react";
import { commands, type ProfilerKind } from "../../bindings";
import { reportError } from "../../lib/errors";
import { launchProject, prepareProject } from "../../stores/data";
import { useProgress } from "../../stores/shell";
import { INPUT, SELECT } from "../../components/forms";
import { Button, Dialog } from "../../components/ui";
import { DevBuildSection } from "./DevBuildSection";
import { PackageCheck } from "./PackageCheck";
import { ProjectScripts } from "./ProjectScripts";

export interface ConfigureTarget {
  id: string;
  name: string;
  packageIds: string[];
  /** The folder of the project's scene, when it has one. */
  folder: string | null;
  /** The project's Houdini version ("" when it names none). */
  houdiniVersion?: string;
}

const PROFILERS: { kind: ProfilerKind; label: string }[] = [
  { kind: "nsys", label: "NVIDIA Nsight Systems (nsys)" },
  { kind: "vtune", label: "Intel VTune (vtune)" },
  { kind: "custom", label: "Another profiler…" },
];

function Block({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="space-y-2 border-b border-white/10 px-4 py-3 last:border-b-0">
      <h3 className="text-xs font-semibold uppercase tracking-wide text-zinc-400">{title}</h3>
      {children}
    </section>
  );
}

/** Launch under a profiler: the known ones are found on the search path, another one is named. */
function ProfilerLaunch({ projectId, onLaunched }: { projectId: string; onLaunched: () => void }) {
  const [kind, setKind] = useState<ProfilerKind>("nsys");
  const [program, setProgram] = useState("");
  const busy = useProgress((s) => s.launch !== null || s.preparation !== null);
  const custom = kind === "custom";
  return (
    <div className="space-y-2">
      <div className="flex gap-2">
        <select aria-label="Profiler" value={kind} onChange={(e) => setKind(e.target.value as ProfilerKind)} className={`${SELECT} min-w-0 flex-1`}>
          {PROFILERS.map((p) => (
            <option key={p.kind} value={p.kind}>
              {p.label}
            </option>
          ))}
        </select>
        <Button
          disabled={busy || (custom && program.trim() === "")}
          onClick={() => {
            onLaunched();
            void launchProject(projectId, false, { kind, program: program.trim() === "" ? null : program.trim() });
          }}
        >
          Launch with profiler
        </Button>
      </div>
      <input
        aria-label={custom ? "Profiler program" : "Profiler program (optional)"}
        placeholder={custom ? "Program to run Houdini under, e.g. /usr/bin/perf" : `Found on the search path as ${kind}; or give its full path`}
        value={program}
        onChange={(e) => setProgram(e.target.value)}
        className={`${INPUT} font-mono`}
      />
      <p className="text-xs text-zinc-400">The report is written to the profiles folder of the logs; the launch says where.</p>
    </div>
  );
}

/** A project's Configure panel: its packages' scripts, a check of its packages, dev builds, profiled launches and its folder. */
export function ConfigurePanel({ target, onClose }: { target: ConfigureTarget | null; onClose: () => void }) {
  return (
    <Dialog open={target !== null} onOpenChange={(o) => (o ? undefined : onClose())} title={target ? `Configure ${target.name}` : "Configure"} wide>
      {target ? (
        <div data-testid="configure-panel">
          <Block title="Scripts">
            <ProjectScripts projectId={target.id} onPrepare={() => void prepareProject(target.id, false)} />
          </Block>
          <Block title="Packages">
            <PackageCheck projectId={target.id} packageSpecs={target.packageIds} houdiniVersion={target.houdiniVersion} />
          </Block>
          <Block title="Dev build">
            <DevBuildSection projectId={target.id} />
          </Block>
          <Block title="Launch">
            <ProfilerLaunch projectId={target.id} onLaunched={onClose} />
            <div className="flex flex-wrap gap-2 pt-1">
              <Button variant="ghost" onClick={() => {
                onClose();
                void launchProject(target.id, true);
              }}>
                Launch with dev packages
              </Button>
              <Button
                variant="ghost"
                disabled={!target.folder}
                title={target.folder ? target.folder : "Set a scene for this project to open its folder"}
                onClick={() => void commands.openPath({ path: target.folder ?? "" }).catch((e: unknown) => reportError("Failed to open folder", e))}
              >
                Open folder
              </Button>
            </div>
          </Block>
        </div>
      ) : null}
    </Dialog>
  );
}
