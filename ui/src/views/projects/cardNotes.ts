import { useEffect } from "react";
import type { Project, TeamProject, TeamProjectDraft } from "../../bindings";
import { useDrafts, useProjects, useTeamProjects } from "../../stores/data";
import { readOutcomeBasisWith, useOutcome, useOutcomes, type Outcome } from "../../stores/outcomes";
import { onScopeChange } from "../../stores/shell";

// A card's note speaks of the last thing done on that card, and of the project as it was then:
// it goes when the project or its draft changes (an edit, a draft saved or discarded, a sync that
// brought another version), when the scope changes, and, for a note that all went well, after a
// few seconds.

/** How long a card keeps a note that says all went well. */
export const CARD_SUCCESS_MS = 8000;

/**
 * What a card's note is about: a personal project as stored, a team project's version with its
 * draft. A launch moves only a project's last use, which is not part of it.
 */
export function cardBasis(personal?: Project | null, team?: TeamProject | null, draft?: TeamProjectDraft | null): string | undefined {
  if (personal) return `project ${personal.updatedAt}`;
  if (team) return `team ${team.version} ${team.updatedAt ?? ""} draft ${draft?.updatedAt ?? "none"}`;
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

/** The card's note while it still holds: `basis` is the card's own `cardBasis`. */
export function useCardNote(projectId: string, basis: string | undefined): Outcome | null {
  const outcome = useOutcome(projectId);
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
