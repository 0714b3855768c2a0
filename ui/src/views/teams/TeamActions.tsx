import { useEffect, useState } from "react";
import { commands, type Team } from "../../bindings";
import { reportError } from "../../lib/errors";
import { notify } from "../../lib/notifications";
import { useTeamProjects, useTeams } from "../../stores/data";
import { Field, FormError, INPUT, useAction } from "../../components/forms";
import { Button, Confirm, Dialog, Menu } from "../../components/ui";

/** Whether the signed-in user may rename or delete a team. */
export function managesTeam(team: Team): boolean {
  return team.role === "admin" || team.role === "owner";
}

/** A team's menu for its admins: Edit (name, description, private) and Delete, which asks once. */
export function TeamActions({ org, team }: { org: string; team: Team }) {
  const [editing, setEditing] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [name, setName] = useState(team.name);
  const [description, setDescription] = useState(team.description ?? "");
  const [isPrivate, setPrivate] = useState(Boolean(team.isPrivate));
  const save = useAction();
  useEffect(() => {
    if (!editing) return;
    setName(team.name);
    setDescription(team.description ?? "");
    setPrivate(Boolean(team.isPrivate));
    save.clear();
    // Only a fresh opening takes the team's values again.
  }, [editing]);
  if (!managesTeam(team)) return null;
  const changed = name.trim() !== team.name || description.trim() !== (team.description ?? "") || isPrivate !== Boolean(team.isPrivate);
  return (
    <>
      <Menu
        label={`Team actions for ${team.name}`}
        items={[
          { label: "Edit team…", onSelect: () => setEditing(true) },
          "separator",
          { label: "Delete team", danger: true, onSelect: () => setDeleting(true) },
        ]}
      />
      <Dialog open={editing} onOpenChange={setEditing} title={`Edit ${team.name}`} dirty={changed && !save.busy}>
        <form
          className="space-y-3 p-4"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            if (name.trim() === "") return;
            void save.run(async () => {
              const updated = await commands.teamUpdate({
                orgSlug: org,
                teamSlug: team.slug,
                request: { name: name.trim(), description: description.trim() === "" ? null : description.trim(), isPrivate },
              });
              const list = useTeams.getState().data ?? [];
              useTeams.getState().set(list.map((t) => (t.id === team.id ? { ...t, ...updated } : t)));
              void useTeamProjects.getState().load();
              notify.success(`Saved ${updated.name}`);
              setEditing(false);
            });
          }}
        >
          <Field id={`team-name-${team.slug}`} label="Name" error={name.trim() === "" ? "Give the team a name" : null}>
            <input id={`team-name-${team.slug}`} value={name} onChange={(e) => setName(e.target.value)} className={INPUT} autoFocus />
          </Field>
          <Field id={`team-description-${team.slug}`} label="Description">
            <input id={`team-description-${team.slug}`} value={description} onChange={(e) => setDescription(e.target.value)} className={INPUT} />
          </Field>
          <label className="flex items-center gap-2 text-xs text-zinc-300">
            <input type="checkbox" checked={isPrivate} onChange={(e) => setPrivate(e.target.checked)} />
            Private: only its members see it
          </label>
          <FormError error={save.error} />
          <div className="flex justify-end gap-2">
            <Button variant="ghost" onClick={() => setEditing(false)}>
              Cancel
            </Button>
            <Button type="submit" variant="primary" disabled={!changed || name.trim() === "" || save.busy}>
              {save.busy ? "Saving…" : "Save"}
            </Button>
          </div>
        </form>
      </Dialog>
      <Confirm
        open={deleting}
        title={`Delete team ${team.name}?`}
        body="Its members lose access to its projects, and its projects are deleted with it. This cannot be undone."
        confirmLabel="Delete"
        onCancel={() => setDeleting(false)}
        onConfirm={() => {
          setDeleting(false);
          const before = useTeams.getState().data ?? [];
          useTeams.getState().set(before.filter((t) => t.id !== team.id));
          commands.teamDelete({ orgSlug: org, teamSlug: team.slug }).then(
            () => {
              notify.success(`Deleted ${team.name}`);
              void useTeamProjects.getState().load();
            },
            (error: unknown) => {
              useTeams.getState().set(before);
              reportError("Failed to delete team", error);
            },
          );
        }}
      />
    </>
  );
}
