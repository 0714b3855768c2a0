import { useEffect, useState } from "react";
import type { HoudiniInstallation, TeamProject, TeamProjectDraft } from "../../bindings";
import { useTeams } from "../../stores/data";
import { SELECT } from "../../components/forms";
import { ProjectForm } from "../ProjectForm";
import { createTeamProject, saveDraft, teamFormValues } from "./teamProjects";

export type TeamEditing = { kind: "new"; orgSlug: string } | { kind: "edit"; project: TeamProject; draft: TeamProjectDraft | undefined };

/** The project form for a team project: New creates it for a team; Edit saves a draft to publish later. */
export function TeamProjectEditor({ editing, installations, onClose }: { editing: TeamEditing | null; installations: readonly HoudiniInstallation[]; onClose: () => void }) {
  const teams = useTeams((s) => s.data) ?? [];
  const managed = teams.filter((t) => t.role === "admin" || t.role === "owner");
  const choices = managed.length > 0 ? managed : teams;
  const [teamSlug, setTeamSlug] = useState("");
  useEffect(() => {
    if (editing?.kind === "new" && teams.length === 0) void useTeams.getState().load();
  }, [editing, teams.length]);
  useEffect(() => {
    if (editing?.kind === "new" && !choices.some((t) => t.slug === teamSlug)) setTeamSlug(choices[0]?.slug ?? "");
  }, [editing, choices, teamSlug]);
  if (!editing) return <ProjectForm open={false} project={null} installations={installations} organizationSlug={null} onClose={onClose} />;
  if (editing.kind === "new") {
    const team = choices.find((t) => t.slug === teamSlug);
    return (
      <ProjectForm
        open
        project={null}
        installations={installations}
        organizationSlug={editing.orgSlug}
        title="New team project"
        submitLabel="Create team project"
        onClose={onClose}
        top={
          <div>
            <label htmlFor="team-project-team" className="mb-1 block text-xs text-zinc-300">
              Team
            </label>
            <select id="team-project-team" value={teamSlug} onChange={(e) => setTeamSlug(e.target.value)} className={`${SELECT} w-full`}>
              {choices.map((t) => (
                <option key={t.slug} value={t.slug}>
                  {t.name}
                </option>
              ))}
            </select>
            {choices.length === 0 ? <p className="mt-1 text-xs text-rose-300">Create a team in Teams first.</p> : null}
          </div>
        }
        save={async (request) => {
          if (!team) throw new Error("Choose the team the project belongs to");
          const id = await createTeamProject(editing.orgSlug, team.slug, team.name, request);
          onClose();
          return id;
        }}
      />
    );
  }
  const { project, draft } = editing;
  return (
    <ProjectForm
      open
      project={null}
      installations={installations}
      organizationSlug={project.organizationSlug}
      initial={teamFormValues(project, draft)}
      projectId={project.id}
      title={`Edit ${project.name}${draft ? " (draft)" : ""}`}
      submitLabel="Save draft"
      onClose={onClose}
      save={async (request) => {
        await saveDraft(project, request);
        onClose();
        return project.id;
      }}
    />
  );
}
