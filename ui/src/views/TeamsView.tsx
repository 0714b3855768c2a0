import { useEffect, useState } from "react";
import { commands, type Team, type TeamMembersWithAvailable } from "../bindings";
import { errorMessage, reportError } from "../lib/errors";
import { notify } from "../lib/notifications";
import { useTeamProjects, useTeams } from "../stores/data";
import { listStatus } from "../stores/resource";
import { useNavigation, useScope } from "../stores/shell";
import { Avatar } from "../components/Avatar";
import { Button, Chip, Confirm, Dialog, ListStates, Spinner } from "../components/ui";
import { TeamActions } from "./teams/TeamActions";

const ROLES = ["member", "admin"] as const;

function Members({ org, team }: { org: string; team: Team }) {
  const [data, setData] = useState<TeamMembersWithAvailable | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<{ userId: string; name: string } | null>(null);
  const load = () => {
    setError(null);
    commands.teamListMembers({ orgSlug: org, teamSlug: team.slug }).then(setData, (e: unknown) => setError(errorMessage(e)));
  };
  useEffect(load, [org, team.slug]);
  if (error) {
    return (
      <div className="p-2 text-xs text-rose-300">
        {error}{" "}
        <Button variant="ghost" onClick={load}>
          Retry
        </Button>
      </div>
    );
  }
  if (!data) return <div className="p-2 text-xs"><Spinner label="Loading members…" /></div>;
  const change = async (work: () => Promise<unknown>, label: string) => {
    try {
      await work();
      load();
    } catch (e) {
      reportError(label, e);
    }
  };
  return (
    <div className="space-y-1 border-t border-white/10 p-2">
      {data.members.length === 0 ? <p className="text-xs text-zinc-400">No members yet. Add someone from your organization.</p> : null}
      <ul aria-label={`Members of ${team.name}`} className="space-y-1">
        {data.members.map((m) => (
          <li key={m.userId} className="flex items-center gap-2 text-xs">
            <Avatar id={m.userId} kind="account" pictureUrl={m.avatarUrl} size={20} />
            <span className="min-w-0 flex-1 truncate">{m.name ?? m.email}</span>
            <select
              aria-label={`Role of ${m.name ?? m.email}`}
              value={m.role}
              onChange={(e) => void change(() => commands.teamUpdateMember({ orgSlug: org, teamSlug: team.slug, userId: m.userId, request: { role: e.target.value } }), "Failed to change role")}
              className="rounded border border-white/10 bg-zinc-800 px-1 py-0.5 text-xs"
            >
              {[...new Set([...ROLES, m.role])].map((r) => (
                <option key={r} value={r}>
                  {r}
                </option>
              ))}
            </select>
            <Button variant="ghost" aria-label={`Remove ${m.name ?? m.email}`} onClick={() => setRemoving({ userId: m.userId, name: m.name ?? m.email })}>
              Remove
            </Button>
          </li>
        ))}
      </ul>
      {data.available.length > 0 ? (
        <div className="flex items-center gap-2 pt-1">
          <label htmlFor={`add-${team.slug}`} className="text-xs text-zinc-400">
            Add member
          </label>
          <select
            id={`add-${team.slug}`}
            defaultValue=""
            onChange={(e) => {
              const id = e.target.value;
              if (id) void change(() => commands.teamAddMember({ orgSlug: org, teamSlug: team.slug, request: { userId: id, role: "member" } }), "Failed to add member");
            }}
            className="min-w-0 flex-1 rounded border border-white/10 bg-zinc-800 px-1 py-0.5 text-xs"
          >
            <option value="">Choose someone…</option>
            {data.available.map((a) => (
              <option key={a.userId} value={a.userId}>
                {a.name ?? a.email}
              </option>
            ))}
          </select>
        </div>
      ) : null}
      <Confirm
        open={removing !== null}
        title={`Remove ${removing?.name ?? ""} from ${team.name}?`}
        body="They lose access to the team's projects."
        confirmLabel="Remove"
        onCancel={() => setRemoving(null)}
        onConfirm={() => {
          const target = removing;
          setRemoving(null);
          if (target) void change(() => commands.teamRemoveMember({ orgSlug: org, teamSlug: team.slug, userId: target.userId }), "Failed to remove member");
        }}
      />
    </div>
  );
}

export function TeamsView() {
  const scope = useScope((s) => s.scope);
  const teams = useTeams();
  // The service does not count a team's projects; the organization's team projects are at hand.
  const teamProjects = useTeamProjects((s) => s.data);
  const projectCount = (slug: string) => (teamProjects ? teamProjects.filter((p) => p.teamSlug === slug).length : null);
  const refresh = useNavigation((s) => s.refreshCounter);
  const [open, setOpen] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const org = scope.kind === "organization" ? scope.slug : null;
  useEffect(() => {
    if (org) void useTeams.getState().load();
  }, [org, refresh]);
  if (!org) return null;
  return (
    <div className="space-y-3" data-view="teams">
      <div className="flex items-center justify-between">
        <h2 className="text-xs font-semibold uppercase tracking-wide text-zinc-400">Teams</h2>
        <Button variant="primary" onClick={() => setCreating(true)}>
          New team
        </Button>
      </div>
      <ListStates
        status={listStatus(teams)}
        error={teams.error}
        onRetry={() => void useTeams.getState().load()}
        label="teams"
        empty="Teams group the people who share projects. Create one to start sharing."
        emptyAction={
          <Button variant="primary" onClick={() => setCreating(true)}>
            New team
          </Button>
        }
      >
        <ul className="space-y-2">
          {(teams.data ?? []).map((team) => (
            <li key={team.id} className="rounded-lg border border-white/10 bg-zinc-900/70">
              <div className="flex items-center pr-1">
                <button
                  type="button"
                  aria-expanded={open === team.slug}
                  onClick={() => setOpen(open === team.slug ? null : team.slug)}
                  className="flex min-w-0 flex-1 items-center gap-2 p-3 text-left focus-visible:outline-2 focus-visible:outline-indigo-400"
                >
                  <Avatar id={team.id} kind="organization" size={28} />
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-sm font-medium">{team.name}</span>
                    {team.description ? <span className="block truncate text-xs text-zinc-400">{team.description}</span> : null}
                  </span>
                  <Chip>
                    {team.memberCount ?? 0} {team.memberCount === 1 ? "member" : "members"}
                  </Chip>
                  {projectCount(team.slug) !== null ? (
                    <Chip>
                      {projectCount(team.slug)} {projectCount(team.slug) === 1 ? "project" : "projects"}
                    </Chip>
                  ) : null}
                  <span aria-hidden="true" className="text-zinc-400">
                    {open === team.slug ? "▴" : "▾"}
                  </span>
                </button>
                <TeamActions org={org} team={team} />
              </div>
              {open === team.slug ? <Members org={org} team={team} /> : null}
            </li>
          ))}
        </ul>
      </ListStates>
      <Dialog open={creating} onOpenChange={setCreating} title="New team" dirty={name.trim() !== ""}>
        <form
          className="space-y-3 p-4"
          onSubmit={(e) => {
            e.preventDefault();
            if (name.trim() === "") return;
            commands.teamCreate({ orgSlug: org, request: { name: name.trim() } }).then(
              (team) => {
                setCreating(false);
                setName("");
                notify.success(`Created ${team.name}`);
                void useTeams.getState().load();
              },
              (error: unknown) => reportError("Failed to create team", error),
            );
          }}
        >
          <label htmlFor="team-name" className="block text-xs text-zinc-300">
            Name
          </label>
          <input id="team-name" value={name} onChange={(e) => setName(e.target.value)} className="h-8 w-full rounded-md border border-white/10 bg-black/30 px-2 text-xs" />
          <div className="flex justify-end">
            <Button type="submit" variant="primary" disabled={name.trim() === ""}>
              Create team
            </Button>
          </div>
        </form>
      </Dialog>
    </div>
  );
}
