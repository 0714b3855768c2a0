import { useEffect } from "react";
import type { Project, TeamProject, TeamProjectDraft } from "../../bindings";
import { describeLeftOut } from "../../lib/leftOut";
import { askPublished, usePublishedAge } from "../../lib/packageUse";
import { effectiveEnvVars, effectivePackageSpecs, useDrafts, useProjects, useTeamProjects } from "../../stores/data";
import { readOutcomeBasisWith, useOutcome, useOutcomes, type Outcome } from "../../stores/outcomes";
import { onScopeChange, useNavigation } from "../../stores/shell";
import { withDraft } from "./teamProjects";

// A card's note speaks of the last thing done on that card, and of the project as it was then: it
// goes when a new run of the project starts, wherever it started (`watchRunsElsewhere`), when what
// the project launches with changes (an edit, a draft saved or discarded, a sync that brought other
// specs, another Houdini version or other variables), when the registries list a package the note
// says they did not answer for, when the scope changes, and, for a note that all went well, after a
// few seconds. A refresh that only brings the service's time stamps leaves it.

/** How long a card keeps a note that says all went well. */
export const CARD_SUCCESS_MS = 8000;

interface LaunchedWith {
  packageIds?: string[] | null;
  disabledPackageIds?: string[] | null;
  includeDefaultPackage?: boolean | null;
  houdiniVersion?: string | null;
  envVars?: Record<string, string> | null;
  envVarMethods?: Record<string, string> | null;
  disabledEnvVars?: string[] | null;
}

/**
 * The variables a launch gives Houdini, each with its method, in name order: a variable the project
 * switched off counts as not set, as the launch's check of required variables reads it.
 */
function launchedVariables(project: LaunchedWith): [string, string, string][] {
  return Object.entries(effectiveEnvVars(project))
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([key, value]) => [key, value, project.envVarMethods?.[key] ?? "set"]);
}

function launchBasis(project: LaunchedWith): string {
  return `packages ${JSON.stringify(effectivePackageSpecs(project))} houdini ${project.houdiniVersion ?? ""} variables ${JSON.stringify(launchedVariables(project))}`;
}

/**
 * What a card's note is about: what the project launches with (its package specs, its Houdini
 * version, which picks their builds, and its variables, which a required one of a package reads),
 * and for a team project whether the user's draft changed. Neither a launch (its last use) nor the
 * service's `updatedAt` is part of it.
 */
export function cardBasis(personal?: Project | null, team?: TeamProject | null, draft?: TeamProjectDraft | null): string | undefined {
  if (personal) return launchBasis(personal);
  if (team) return `${launchBasis(withDraft(team, draft ?? undefined))} draft ${draft?.updatedAt ?? "none"}`;
  return undefined;
}

function storedBasis(projectId: string): string | undefined {
  const personal = useProjects.getState().data?.find((p) => p.id === projectId);
  if (personal) return cardBasis(personal);
  const team = useTeamProjects.getState().data?.find((p) => p.id === projectId);
  return team ? cardBasis(null, team, useDrafts.getState().data?.find((d) => d.projectId === projectId)) : undefined;
}

readOutcomeBasisWith(storedBasis);

// The cards of the scope left behind are gone, and so are their notes.
onScopeChange(() => {
  const { byKey, clear } = useOutcomes.getState();
  for (const [key, outcome] of Object.entries(byKey)) if (outcome.basis !== undefined) clear(key);
});

/**
 * A left-out note once the registries have answered that they do not have `path`: the package worded
 * as "not found in registry", as a run that met that answer words it, and the backend's answer
 * (`message`) added to its details. Null when the note already says so, or is no left-out note.
 */
export function notFoundNote(note: Outcome, path: string, message: string): Outcome | null {
  const leftOut = note.leftOut;
  if (!leftOut || leftOut.notFound.includes(path)) return null;
  const notFound = [...leftOut.notFound, path];
  const described = describeLeftOut(leftOut.message, leftOut.prefix, notFound);
  if (!described) return null;
  return { ...note, sentence: described.reasons, detail: note.detail ? `${note.detail}\n${message}` : message, leftOut: { ...leftOut, notFound } };
}

/** The card's note while it still holds: `basis` is the card's own `cardBasis`. */
export function useCardNote(projectId: string, basis: string | undefined): Outcome | null {
  const outcome = useOutcome(projectId);
  const refresh = useNavigation((s) => s.refreshCounter);
  const waits = outcome?.waitsFor;
  const age = usePublishedAge((s) => (waits ?? []).map((path) => s.ages[path] ?? 0).join(","));
  // A note about packages the registries did not answer for (or did not know) asks them again when it
  // comes, on ↻ and after a preparation or launch that named one of them: once they list one, the
  // note is out of date; once they say they do not have one, the note says that instead. A note worded
  // again keeps its list of packages: it is the same note, and what was asked for it still holds.
  useEffect(() => {
    if (!waits || waits.length === 0) return;
    let live = true;
    const current = () => {
      const note = useOutcomes.getState().byKey[projectId];
      return live && note?.waitsFor === waits ? note : null;
    };
    for (const path of waits) {
      void askPublished(path).then((answer) => {
        const note = current();
        if (!note || answer.kind === "no answer") return;
        if (answer.kind === "listed") useOutcomes.getState().clear(projectId);
        else {
          const reworded = notFoundNote(note, path, answer.message);
          if (reworded) useOutcomes.getState().set(projectId, reworded);
        }
      });
    }
    return () => {
      live = false;
    };
  }, [projectId, waits, refresh, age]);
  useEffect(() => {
    if (!outcome) return;
    const clear = () => {
      if (useOutcomes.getState().byKey[projectId] === outcome) useOutcomes.getState().clear(projectId);
    };
    if (outcome.basis !== undefined && basis !== undefined && outcome.basis !== basis) {
      clear();
      return;
    }
    if (outcome.tone !== "success") return;
    const timer = setTimeout(clear, CARD_SUCCESS_MS);
    return () => clearTimeout(timer);
  }, [projectId, outcome, basis]);
  return outcome;
}
