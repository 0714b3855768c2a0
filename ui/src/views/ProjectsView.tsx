import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { commands, type HoudiniEdition, type Project, type TeamProject } from "../bindings";
import { reportError } from "../lib/errors";
import { notify } from "../lib/notifications";
import { PHASE_LABELS, formatBytes, stepperPlace, type ActiveProgress } from "../lib/progress";
import {
  isHoudiniInstalled,
  launchProject,
  missingPackages,
  prepareProject,
  pullProjects,
  schedulePush,
  useDrafts,
  useInstallations,
  useInstalledPackages,
  useProjects,
  useTeamProjects,
} from "../stores/data";
import { failedAt, resultAt, useOutcomes } from "../stores/outcomes";
import { listStatus } from "../stores/resource";
import { useNavigation, useProgress, useScope } from "../stores/shell";
import { Button, Chip, Confirm, ListStates, Menu, OutcomeNote, ProgressBar, RelativeTime, SearchField, moveFocusInList, type MenuItem } from "../components/ui";
import { GeneratedAvatar } from "../components/Avatar";
import { useImageDataUrl } from "../lib/projectImages";
import { parseUseSpec, usePublished } from "../lib/packageUse";
import { ProjectForm } from "./ProjectForm";
import { cardBasis, useCardNote } from "./projects/cardNotes";
import { ConfigurePanel, type ConfigureTarget } from "./projects/ConfigurePanel";
import { useDebugBuilds } from "./projects/DevBuildSection";
import { houdiniChipText, useEditions } from "./projects/editions";
import { launchPackageCount } from "./projects/packageCount";
import { TeamProjectEditor, type TeamEditing } from "./projects/TeamProjectEditor";
import { deleteTeamProject, dropTeamProject, publishDraft, reorderTeamProject, withDraft } from "./projects/teamProjects";

/** Whether a project matches the search text: name, description, Houdini version or a package. */
export function matchesSearch(project: Pick<Project, "name" | "description" | "houdiniVersion" | "packageIds">, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  return [project.name, project.description ?? "", project.houdiniVersion, ...project.packageIds].some((field) => field.toLowerCase().includes(q));
}

/**
 * Whether a personal project was launched on this computer: it starts with its last use at its
 * creation, and only a launch moves it.
 */
export function launchedHere(project: Pick<Project, "lastUsed" | "createdAt">): boolean {
  return project.lastUsed !== project.createdAt;
}

/** Moves one id a place up or down in an order; the order unchanged at the ends. */
export function moveInOrder(ids: readonly string[], id: string, delta: -1 | 1): string[] {
  const index = ids.indexOf(id);
  const target = index + delta;
  if (index < 0 || target < 0 || target >= ids.length) return [...ids];
  const next = [...ids];
  next.splice(index, 1);
  next.splice(target, 0, id);
  return next;
}

const SECTION_HEADING = "text-xs font-semibold uppercase tracking-wide text-zinc-400";

function PhaseStepper({ progress }: { progress: ActiveProgress }) {
  const { phases, index, complete } = stepperPlace(progress);
  const downloading = progress.phase === "downloading" && typeof progress.percent === "number";
  return (
    <div className="mt-2 space-y-1.5" aria-live="polite">
      <ol className="flex gap-1" aria-label={progress.kind === "preparation" ? "Preparation phases" : "Launch phases"}>
        {phases.map((phase, i) => (
          <li
            key={phase}
            title={PHASE_LABELS[phase]}
            aria-current={i === index && !complete ? "step" : undefined}
            className={`h-1 flex-1 rounded ${i < index || (i === index && complete) ? "bg-indigo-400" : i === index ? "animate-pulse bg-indigo-300" : "bg-white/10"}`}
          />
        ))}
      </ol>
      <p className="text-xs text-zinc-300" data-testid="phase-step">
        <span className="font-medium text-zinc-100">{PHASE_LABELS[progress.phase] ?? progress.phase}</span>
        {progress.message ? <> · {progress.message}</> : null}
        <span className="text-zinc-400">
          {" "}
          · step {index + 1} of {phases.length}
        </span>
      </p>
      {progress.downloadId ? (
        <Button
          variant="ghost"
          onClick={() =>
            void commands.sidefxCancelDownload({ downloadId: progress.downloadId ?? "" }).catch((e: unknown) => reportError("Failed to cancel the download", e))
          }
        >
          Cancel download
        </Button>
      ) : null}
      {downloading ? (
        <>
          <ProgressBar percent={progress.percent ?? 0} label="Download" />
          <p className="text-xs text-zinc-400">
            {formatBytes(progress.bytesDownloaded)} of {formatBytes(progress.totalBytes)} · {Math.floor(progress.percent ?? 0)}%
          </p>
        </>
      ) : null}
    </div>
  );
}

interface CardModel {
  id: string;
  name: string;
  description: string | null;
  houdiniVersion: string;
  packageCount: number;
  bannerUrl: string | null;
  /** A personal project's last launch here (null: never), a team project's last change on the service. */
  when: { label: "Last used" | "Updated"; at: string | null };
  /** The specs whose version is not installed; null while the store's list is not known. */
  missing: string[] | null;
  /** The specs that name a range, which no preparation can install. */
  notInstallable: string[];
  /** The specs whose version the project's Houdini turns off: no published build admits that Houdini. */
  unsuited: string[];
  /** The Houdini range of each unsuited exact pin's own build. */
  unsuitedRanges: Record<string, string>;
  teamName?: string | null;
  draft?: boolean;
  edition?: HoudiniEdition;
  debugBuild?: boolean;
  personal?: Project;
  team?: TeamProject;
  /** What the card's note is about (see `cardBasis`). */
  basis?: string;
}

/** The specs a card cannot prepare as written: a range names no one version to install. */
function NotInstallable({ specs, onEdit }: { specs: readonly string[]; onEdit?: () => void }) {
  return (
    <div data-testid="not-installable" className="mt-2 flex items-start gap-2 rounded border border-amber-500/30 bg-amber-500/10 p-2 text-xs text-amber-100">
      <p className="min-w-0 flex-1">
        {specs.map((spec) => {
          const wanted = parseUseSpec(spec).wanted;
          return (
            <span key={spec} className="block">
              <span className="font-mono">{spec}</span> cannot be installed as written: “{wanted.kind === "range" ? wanted.range : spec}” is a version range. Pin one version, or use @latest.
            </span>
          );
        })}
      </p>
      {onEdit ? (
        <Button variant="secondary" onClick={onEdit}>
          Edit
        </Button>
      ) : null}
    </div>
  );
}

/** The specs whose version suits another Houdini than the project's: Houdini leaves them off. */
function Unsuited({ specs, houdiniVersion, ranges }: { specs: readonly string[]; houdiniVersion: string; ranges: Readonly<Record<string, string>> }) {
  const houdini = houdiniVersion || "(none set)";
  return (
    <div data-testid="unsuited" className="mt-2 rounded border border-amber-500/30 bg-amber-500/10 p-2 text-xs text-amber-100">
      {specs.map((spec) => {
        const { path, wanted } = parseUseSpec(spec);
        // An exact pin is its own build: that build is named, with the Houdini it is for.
        const range = ranges[spec];
        return wanted.kind === "exact" && range ? (
          <p key={spec}>
            <span className="font-mono">
              {path} {wanted.version}
            </span>{" "}
            does not suit Houdini {houdini}: that build is for Houdini {range}, so Houdini leaves it off.
          </p>
        ) : (
          <p key={spec}>
            <span className="font-mono">{spec}</span> does not suit Houdini {houdini}: no published version admits it, so Houdini leaves it off.
          </p>
        );
      })}
    </div>
  );
}

function ProjectCard({
  card,
  installed,
  selected,
  highlighted,
  onSelect,
  onEdit,
  onEditSpecs,
  onDelete,
  onMove,
  dragProps,
  actions = [],
}: {
  card: CardModel;
  installed: boolean;
  selected: boolean;
  highlighted: boolean;
  onSelect: () => void;
  onEdit?: () => void;
  /** Where the project's package list is edited, when that is not `onEdit` (a team project's editor). */
  onEditSpecs?: () => void;
  onDelete?: () => void;
  onMove?: (delta: -1 | 1) => void;
  dragProps?: React.HTMLAttributes<HTMLDivElement> & { draggable?: boolean };
  /** The card's own entries of its menu, after the launch entries. */
  actions?: MenuItem[];
}) {
  const launch = useProgress((s) => (s.launch?.projectId === card.id ? s.launch : null));
  const preparation = useProgress((s) => (s.preparation?.projectId === card.id ? s.preparation : null));
  const busy = useProgress((s) => s.launch !== null || s.preparation !== null);
  const progress = preparation ?? launch;
  const banner = useImageDataUrl("banner", card.bannerUrl);
  const outcome = useCardNote(card.id, card.basis);
  const missing = card.missing ?? [];
  // A range names no version to install: preparing or launching it can only fail, so Edit is all it offers.
  const asWritten = card.notInstallable.length === 0;
  const editSpecs = onEditSpecs ?? onEdit;
  const ready = installed && missing.length === 0 && asWritten;
  const why = !installed
    ? `Houdini ${card.houdiniVersion || "(none set)"} is not installed`
    : missing.length > 0
      ? `Missing ${missing.length === 1 ? "package" : "packages"}: ${missing.join(", ")}`
      : card.notInstallable.length > 0
        ? `Cannot be installed as written: ${card.notInstallable.join(", ")}`
        : undefined;
  const primary = () => void (ready ? launchProject(card.id) : prepareProject(card.id));
  const onKeyDown = (e: KeyboardEvent<HTMLElement>) => {
    if (e.target !== e.currentTarget) return;
    if (moveFocusInList(e)) return;
    if (e.key === "Enter" && !asWritten) {
      e.preventDefault();
      editSpecs?.();
    } else if (e.key === "Enter" && !busy) {
      e.preventDefault();
      primary();
    } else if (e.key === "Delete" && onDelete) {
      e.preventDefault();
      onDelete();
    } else if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown") && onMove) {
      e.preventDefault();
      onMove(e.key === "ArrowUp" ? -1 : 1);
    }
  };
  return (
    <article
      aria-label={card.name}
      data-selected={selected || undefined}
      tabIndex={0}
      data-roving-item
      data-project-id={card.id}
      onFocus={onSelect}
      onKeyDown={onKeyDown}
      className={`overflow-hidden rounded-lg border bg-zinc-900/70 outline-none focus-visible:ring-2 focus-visible:ring-indigo-400 ${highlighted ? "border-indigo-400" : "border-white/10"}`}
      {...dragProps}
    >
      {banner ? (
        <div className="relative aspect-[5/1] bg-gradient-to-r from-zinc-800 to-zinc-700">
          <img src={banner} alt="" data-testid="project-banner" className="h-full w-full object-cover" />
          {dragProps ? (
            <span aria-hidden="true" title="Drag to reorder" className="absolute left-1 top-1 cursor-grab rounded bg-black/40 px-1 text-xs text-zinc-300">
              ⠿
            </span>
          ) : null}
        </div>
      ) : null}
      <div className="p-3">
        <div className="flex items-start gap-2">
          {banner ? null : (
            // No banner: the avatar and the handle sit in a compact header instead of an empty strip.
            <div className="flex shrink-0 items-center gap-1" data-testid="compact-header">
              {dragProps ? (
                <span aria-hidden="true" title="Drag to reorder" className="cursor-grab text-xs text-zinc-400">
                  ⠿
                </span>
              ) : null}
              {/* Keyed on the account's id where there is one: the same project looks the same on every computer. */}
              <GeneratedAvatar id={card.personal?.remoteId ?? card.id} kind="organization" size={28} />
            </div>
          )}
          <div className="min-w-0 flex-1">
            <h3 className="truncate text-sm font-semibold">{card.name}</h3>
            {card.description ? <p className="truncate text-xs text-zinc-400">{card.description}</p> : null}
          </div>
          {progress || !asWritten ? null : (
            <Button variant={ready ? "primary" : "secondary"} disabled={busy} onClick={primary} title={why} aria-label={`${ready ? "Launch" : "Prepare"} ${card.name}`}>
              {ready ? "Launch" : "Prepare"}
            </Button>
          )}
          <Menu
            label={`More actions for ${card.name}`}
            items={[
              { label: "Launch with dev packages", onSelect: () => void launchProject(card.id, true), disabled: busy || !asWritten },
              ...(card.personal?.hipPath || card.personal?.scenePath
                ? [{ label: "Open folder", onSelect: () => void commands.openPath({ path: card.personal?.scenePath ?? card.personal?.hipPath ?? "" }).catch((e: unknown) => reportError("Failed to open folder", e)) }]
                : []),
              ...actions,
              ...(onEdit ? [{ label: "Edit", onSelect: onEdit }] : []),
              ...(onDelete ? (["separator", { label: "Delete", onSelect: onDelete, danger: true }] as const) : []),
            ]}
          />
        </div>
        <div className="mt-2 flex flex-wrap items-center gap-1.5 text-xs text-zinc-400">
          <Chip tone={installed ? "neutral" : "danger"} title={installed ? "Installed" : "This Houdini build is not installed"}>
            Houdini {houdiniChipText(card.houdiniVersion, card.edition)}
          </Chip>
          {card.debugBuild ? <Chip tone="warning" title="Dev launches build the debug profile">debug build</Chip> : null}
          <Chip tone={missing.length > 0 ? "warning" : "neutral"} title={missing.length > 0 ? why : undefined}>
            {card.packageCount} {card.packageCount === 1 ? "package" : "packages"}
            {missing.length > 0 ? ` · ${missing.length} missing` : ""}
          </Chip>
          {card.teamName ? <Chip tone="accent">{card.teamName}</Chip> : null}
          {card.draft ? <Chip tone="warning">Draft</Chip> : null}
          <span className="ml-auto" data-testid="project-when">
            {card.when.at ? (
              <>
                {card.when.label} <RelativeTime at={card.when.at} />
              </>
            ) : card.when.label === "Last used" ? (
              "Never launched here"
            ) : null}
          </span>
        </div>
        {card.notInstallable.length > 0 && !progress ? <NotInstallable specs={card.notInstallable} onEdit={editSpecs} /> : null}
        {card.unsuited.length > 0 && !progress ? <Unsuited specs={card.unsuited} houdiniVersion={card.houdiniVersion} ranges={card.unsuitedRanges} /> : null}
        {progress ? <PhaseStepper progress={progress} /> : null}
        {outcome && !progress ? <OutcomeNote outcome={outcome} onDismiss={() => useOutcomes.getState().clear(card.id)} /> : null}
      </div>
    </article>
  );
}

async function discardDraft(projectId: string): Promise<void> {
  try {
    await commands.teamProjectDraftDelete({ projectId });
    void useDrafts.getState().load();
    notify.success("Draft discarded");
  } catch (error) {
    failedAt(projectId, "Could not discard the draft", error);
  }
}

export function ProjectsView() {
  const scope = useScope((s) => s.scope);
  const projects = useProjects();
  const teamProjects = useTeamProjects();
  const drafts = useDrafts((s) => s.data);
  const installations = useInstallations((s) => s.data) ?? [];
  const installedPackages = useInstalledPackages((s) => s.data);
  const refresh = useNavigation((s) => s.refreshCounter);
  const highlight = useNavigation((s) => s.highlightProjectId);
  const [query, setQuery] = useState("");
  const [editing, setEditing] = useState<Project | null | "new">(null);
  const [deleting, setDeleting] = useState<Project | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  const [configuring, setConfiguring] = useState<ConfigureTarget | null>(null);
  const [teamEditing, setTeamEditing] = useState<TeamEditing | null>(null);
  const [teamDeleting, setTeamDeleting] = useState<TeamProject | null>(null);
  const [discarding, setDiscarding] = useState<CardModel | null>(null);
  const editions = useEditions((s) => s.editions);
  const debugBuilds = useDebugBuilds((s) => s.ids);
  const search = useRef<HTMLInputElement>(null);
  const org = scope.kind === "organization" ? scope.slug : null;

  useEffect(() => {
    if (org) void useTeamProjects.getState().load();
    else {
      if (useProjects.getState().data === null) void useProjects.getState().load();
      void useTeamProjects.getState().load();
    }
    if (useInstalledPackages.getState().data === null) void useInstalledPackages.getState().load();
  }, [org, refresh]);
  useEffect(() => {
    void useEditions.getState().load();
    void useDebugBuilds.getState().load();
    if (useDrafts.getState().data === null) void useDrafts.getState().load();
  }, [refresh]);

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (e.key === "/" && target?.tagName !== "INPUT" && target?.tagName !== "TEXTAREA") {
        e.preventDefault();
        search.current?.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  // Which version a spec without one uses is the registries' to say: their lists are asked once per
  // package, again after ↻, and again for a project's packages when its preparation or launch ends.
  // An exact pin's list is asked for too (by its package's name), so the card can tell when that build does not suit.
  const { publishedOf } = usePublished(
    [...(projects.data ?? []), ...(teamProjects.data ?? [])].flatMap((p) => p.packageIds ?? []).map((spec) => (parseUseSpec(spec).wanted.kind === "exact" ? parseUseSpec(spec).path : spec)),
  );
  const packageStates = (p: { packageIds?: string[] | null; disabledPackageIds?: string[] | null; houdiniVersion?: string | null }) => {
    const states = missingPackages(p, installedPackages ?? [], publishedOf);
    const unsuitedRanges: Record<string, string> = {};
    for (const spec of states.unsuited) {
      const { wanted } = parseUseSpec(spec);
      const range = wanted.kind === "exact" ? publishedOf(spec)?.find((b) => b.version === wanted.version)?.houdiniCompat : null;
      if (range) unsuitedRanges[spec] = range;
    }
    return { missing: installedPackages ? states.missing : null, notInstallable: states.notInstallable, unsuited: states.unsuited, unsuitedRanges };
  };
  const draftIds = useMemo(() => new Set((drafts ?? []).map((d) => d.projectId)), [drafts]);
  const draftOf = (id: string) => (drafts ?? []).find((d) => d.projectId === id);
  const personalCards: CardModel[] = (projects.data ?? [])
    .filter((p) => matchesSearch(p, query))
    .map((p) => ({
      id: p.id,
      name: p.name,
      description: p.description,
      houdiniVersion: p.houdiniVersion,
      packageCount: launchPackageCount(p),
      bannerUrl: p.bannerUrl,
      when: { label: "Last used" as const, at: launchedHere(p) ? p.lastUsed : null },
      ...packageStates(p),
      personal: p,
      basis: cardBasis(p),
      edition: editions[p.id],
      debugBuild: debugBuilds.has(p.id),
    }));
  const teamCards: CardModel[] = (teamProjects.data ?? [])
    .filter((p) => !org || p.organizationSlug === null || p.organizationSlug === org)
    .filter((p) => matchesSearch({ name: p.name, description: p.description, houdiniVersion: p.houdiniVersion ?? "", packageIds: p.packageIds ?? [] }, query))
    .map((shared) => ({ shared, p: withDraft(shared, draftOf(shared.id)) }))
    .map(({ shared, p }) => ({
      id: p.id,
      name: p.name,
      description: p.description,
      houdiniVersion: p.houdiniVersion ?? "",
      packageCount: launchPackageCount(p),
      bannerUrl: p.bannerUrl,
      when: { label: "Updated" as const, at: p.updatedAt },
      ...packageStates(p),
      teamName: p.teamName,
      draft: draftIds.has(p.id),
      team: shared,
      basis: cardBasis(null, shared, draftOf(shared.id)),
      edition: editions[p.id],
      debugBuild: debugBuilds.has(p.id),
    }));
  const configure = (card: CardModel) => {
    const scene = card.personal?.scenePath ?? card.personal?.hipPath ?? card.team?.scenePath ?? card.team?.hipPath ?? null;
    setConfiguring({ id: card.id, name: card.name, packageIds: card.personal?.packageIds ?? card.team?.packageIds ?? [], folder: scene ? scene.replace(/[\\/][^\\/]*$/, "") || scene : null, houdiniVersion: card.houdiniVersion });
  };
  const teamActions = (card: CardModel): MenuItem[] => {
    const team = card.team;
    const draft = draftOf(card.id);
    const items: MenuItem[] = [{ label: "Configure…", onSelect: () => configure(card) }];
    if (team) items.push({ label: card.draft ? "Edit draft" : "Edit", onSelect: () => setTeamEditing({ kind: "edit", project: team, draft }) });
    if (team && draft) {
      items.push({
        label: "Publish draft",
        onSelect: () => {
          useOutcomes.getState().clear(card.id);
          publishDraft(team, draft).then(
            () => resultAt(card.id, "success", "Published", `${team.teamName ?? "The team"} now works from this version.`),
            (e: unknown) => failedAt(card.id, "Could not publish the draft", e),
          );
        },
      });
      items.push({ label: "Discard draft", danger: true, onSelect: () => setDiscarding(card) });
    }
    return items;
  };
  const syncWithAccount = async () => {
    try {
      await commands.syncPushProjects();
    } catch (error) {
      reportError("Failed to push your projects", error);
    }
    await pullProjects({ pushAfter: false });
  };

  const reorder = async (ids: string[]) => {
    const before = projects.data ?? [];
    const byId = new Map(before.map((p) => [p.id, p]));
    useProjects.getState().set(ids.map((id) => byId.get(id)).filter((p): p is Project => p !== undefined));
    try {
      await commands.reorderProjects({ orderedIds: ids });
      schedulePush();
    } catch (error) {
      useProjects.getState().set(before);
      reportError("Failed to reorder projects", error);
    }
  };
  const order = (projects.data ?? []).map((p) => p.id);
  const teamShown = (teamProjects.data?.length ?? 0) > 0;

  const personalList = (
    <ListStates
      status={listStatus(projects)}
      error={projects.error}
      onRetry={() => void useProjects.getState().load()}
      label="projects"
      empty="Projects pin a Houdini version, packages and environment so every launch is the same. Create your first one."
      emptyAction={
        <Button variant="primary" onClick={() => setEditing("new")}>
          New project
        </Button>
      }
    >
      {personalCards.length === 0 ? (
        <p className="p-4 text-center text-xs text-zinc-400">No project matches “{query}”.</p>
      ) : (
        <ul className="space-y-2" aria-label="Personal projects" data-roving-list>
          {personalCards.map((card) => (
            <li key={card.id}>
              <ProjectCard
                card={card}
                installed={isHoudiniInstalled(card.houdiniVersion, installations)}
                selected={selected === card.id}
                highlighted={highlight === card.id}
                onSelect={() => setSelected(card.id)}
                actions={[{ label: "Configure…", onSelect: () => configure(card) }]}
                onEdit={() => setEditing(card.personal ?? null)}
                onDelete={() => setDeleting(card.personal ?? null)}
                onMove={(delta) => void reorder(moveInOrder(order, card.id, delta))}
                dragProps={{
                  draggable: true,
                  onDragStart: () => setDragging(card.id),
                  onDragOver: (e) => e.preventDefault(),
                  onDrop: () => {
                    if (dragging && dragging !== card.id) {
                      const without = order.filter((id) => id !== dragging);
                      without.splice(without.indexOf(card.id), 0, dragging);
                      void reorder(without);
                    }
                    setDragging(null);
                  },
                }}
              />
            </li>
          ))}
        </ul>
      )}
    </ListStates>
  );

  const teamList = (
    <ListStates
      status={listStatus(teamProjects)}
      error={teamProjects.error}
      onRetry={() => void useTeamProjects.getState().load()}
      label="team projects"
      empty="Your teams' shared projects appear here once a team adds one."
    >
      <ul className="space-y-2" aria-label="Team projects" data-roving-list>
        {teamCards.map((card) => (
          <li key={card.id}>
            <ProjectCard
              card={card}
              installed={isHoudiniInstalled(card.houdiniVersion, installations)}
              selected={selected === card.id}
              highlighted={highlight === card.id}
              onSelect={() => setSelected(card.id)}
              actions={teamActions(card)}
              onEditSpecs={card.team ? () => setTeamEditing({ kind: "edit", project: card.team as TeamProject, draft: draftOf(card.id) }) : undefined}
              onDelete={card.team ? () => setTeamDeleting(card.team ?? null) : undefined}
              onMove={card.team ? (delta) => void reorderTeamProject(card.team as TeamProject, delta).catch((e: unknown) => failedAt(card.id, "Could not reorder", e)) : undefined}
              dragProps={
                card.team
                  ? {
                      draggable: true,
                      onDragStart: () => setDragging(card.id),
                      onDragOver: (e) => e.preventDefault(),
                      onDrop: () => {
                        const dragged = (teamProjects.data ?? []).find((p) => p.id === dragging);
                        if (dragged && card.team) void dropTeamProject(dragged, card.team).catch((e: unknown) => failedAt(dragged.id, "Could not reorder", e));
                        setDragging(null);
                      },
                    }
                  : undefined
              }
            />
          </li>
        ))}
      </ul>
    </ListStates>
  );

  return (
    <div className="space-y-3" data-view="projects">
      <div className="flex items-center gap-2">
        <SearchField value={query} onChange={setQuery} label="Search projects" inputRef={search} />
        <Button variant="primary" onClick={() => (org ? setTeamEditing({ kind: "new", orgSlug: org }) : setEditing("new"))}>
          New
        </Button>
        {org ? null : <Menu label="Sync projects" items={[{ label: "Sync with your account", onSelect: () => void syncWithAccount() }]} />}
      </div>
      {/* Each list has its heading, which the cards' own headings sit under. */}
      {org ? (
        <section aria-labelledby="team-projects-heading" className="space-y-2">
          <h2 id="team-projects-heading" className="sr-only">
            Team projects
          </h2>
          {teamList}
        </section>
      ) : (
        <>
          <section aria-labelledby="personal-projects-heading" className="space-y-2">
            <h2 id="personal-projects-heading" className={teamShown ? SECTION_HEADING : "sr-only"}>
              Your projects
            </h2>
            {personalList}
          </section>
          {teamShown ? (
            <section aria-labelledby="team-projects-heading" className="space-y-2 pt-2">
              <h2 id="team-projects-heading" className={SECTION_HEADING}>
                Team projects
              </h2>
              {teamList}
            </section>
          ) : null}
        </>
      )}
      <ProjectForm
        open={editing !== null}
        project={editing === "new" ? null : editing}
        installations={installations}
        organizationSlug={null}
        onClose={() => setEditing(null)}
        onSaved={(saved) => {
          const list = useProjects.getState().data ?? [];
          const exists = list.some((p) => p.id === saved.id);
          useProjects.getState().set(exists ? list.map((p) => (p.id === saved.id ? saved : p)) : [saved, ...list]);
          notify.success(exists ? `Saved ${saved.name}` : `Created ${saved.name}`);
          setEditing(null);
          schedulePush();
        }}
      />
      <ConfigurePanel target={configuring} onClose={() => setConfiguring(null)} />
      <TeamProjectEditor editing={teamEditing} installations={installations} onClose={() => setTeamEditing(null)} />
      <Confirm
        open={discarding !== null}
        title={`Discard the draft of ${discarding?.name ?? ""}?`}
        body="Your unpublished changes are lost; launches use the team's copy again."
        confirmLabel="Discard"
        onCancel={() => setDiscarding(null)}
        onConfirm={() => {
          const target = discarding;
          setDiscarding(null);
          if (target) void discardDraft(target.id);
        }}
      />
      <Confirm
        open={teamDeleting !== null}
        title={`Delete team project ${teamDeleting?.name ?? ""}?`}
        body={`It is removed for everyone in ${teamDeleting?.teamName ?? "the team"}. This cannot be undone.`}
        confirmLabel="Delete"
        onCancel={() => setTeamDeleting(null)}
        onConfirm={() => {
          const target = teamDeleting;
          setTeamDeleting(null);
          if (target) void deleteTeamProject(target).catch((e: unknown) => failedAt(target.id, "Could not delete the team project", e));
        }}
      />
      <Confirm
        open={deleting !== null}
        title={`Delete project ${deleting?.name ?? ""}?`}
        body="It is removed from this computer and from your Vostrelle account. This cannot be undone."
        confirmLabel="Delete"
        onCancel={() => setDeleting(null)}
        onConfirm={() => {
          const target = deleting;
          setDeleting(null);
          if (!target) return;
          const before = useProjects.getState().data ?? [];
          useProjects.getState().set(before.filter((p) => p.id !== target.id));
          commands.deleteProject({ id: target.id }).then(
            () => {
              notify.success(`Deleted ${target.name}`);
              // A deletion the service missed stays queued; the push sends it again.
              schedulePush();
            },
            (error: unknown) => {
              useProjects.getState().set(before);
              failedAt(target.id, "Delete failed", error);
            },
          );
        }}
      />
    </div>
  );
}
