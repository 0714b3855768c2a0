// What the fake backend of the main window's page tests answers: a signed-in user with one
// organization, and for each view's list its content.

const now = Date.now();
const ago = (minutes: number) => new Date(now - minutes * 60_000).toISOString();

export const PROFILE = {
  id: "user-ada",
  email: "ada@example.com",
  username: "ada",
  name: "Ada Lovelace",
  avatarUrl: null,
  bio: null,
  portfolioUrl: null,
  isCreator: true,
  creatorId: "creator-ada",
  createdAt: null,
  updatedAt: null,
};

export const CREDENTIALS = {
  accessToken: "a",
  refreshToken: "r",
  expiresAt: 4102444800,
  tokenType: "Bearer",
  user: { id: PROFILE.id, email: PROFILE.email, username: PROFILE.username, avatarUrl: null },
};

const project = (
  id: string,
  name: string,
  houdiniVersion: string,
  packageIds: string[],
  minutesAgo: number | null,
  description: string | null,
  bannerUrl: string | null = null,
) => {
  const createdAt = ago(60 * 24 * 30);
  return {
    id,
    remoteId: null,
    name,
    description,
    houdiniVersion,
    platform: "linux",
    houdiniPath: null,
    scenePath: null,
    hipPath: null,
    envVars: {},
    envVarMethods: {},
    packageIds,
    disabledPackageIds: [],
    disabledEnvVars: [],
    bannerUrl,
    splashUrl: null,
    organizationSlug: null,
    includeDefaultPackage: true,
    syncStatus: "synced",
    sortOrder: null,
    // A project never launched on this computer keeps its creation time as its last use.
    lastUsed: minutesAgo === null ? createdAt : ago(minutesAgo),
    createdAt,
    updatedAt: ago(minutesAgo ?? 60 * 24 * 2),
  };
};

// What get_banner_download_url makes of Bravo's banner: a sunset gradient.
const BANNER_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="200"><defs><linearGradient id="g" x2="1" y2="0.4">' +
  '<stop offset="0" stop-color="#f97316"/><stop offset="0.55" stop-color="#db2777"/><stop offset="1" stop-color="#4f46e5"/></linearGradient></defs>' +
  '<rect width="1000" height="200" fill="url(#g)"/><circle cx="760" cy="150" r="70" fill="#fde68a" opacity="0.7"/></svg>';
export const BANNER_DATA_URL = `data:image/svg+xml;base64,${Buffer.from(BANNER_SVG).toString("base64")}`;

export const PROJECTS = [
  project("p-bravo", "Bravo", "20.5.410", ["acme/wave-tools@1.2.3", "acme/pyro-kit@2.0.1"], 180, "Pyro shots for the trailer", "https://cdn.vostrelle.test/banners/user-ada/bravo.png"),
  project("p-delta", "Delta", "21.0.440", ["acme/wave-tools@1.2.3"], null, "Ocean sim lookdev"),
  // Changed on this computer since the last push.
  { ...project("p-echo", "Echo", "20.5.410", [], 2, null), syncStatus: "modified" },
];

/**
 * The personal projects as the application's database holds them, for a fake backend: the local
 * list and the account's pull and push answer with what the creates, updates and deletions asked
 * before them left, as the application's do. Any other command it leaves to the caller (undefined).
 */
export function projectTable(rows: readonly Record<string, unknown>[] = PROJECTS) {
  let projects = [...rows];
  return (cmd: string, args: unknown): { ok: unknown } | undefined => {
    const a = args as { id?: string; request?: Record<string, unknown> };
    switch (cmd) {
      case "get_projects":
      case "sync_pull_projects":
      case "sync_push_projects":
        return { ok: projects };
      case "create_project": {
        const now = new Date().toISOString();
        const name = String(a.request?.name ?? "");
        const created = { ...PROJECTS[2], ...a.request, id: `p-${name.toLowerCase()}`, lastUsed: now, createdAt: now };
        projects = [created, ...projects];
        return { ok: created };
      }
      case "update_project": {
        const id = a.request?.id;
        const updated = { ...projects.find((p) => p.id === id), ...a.request, updatedAt: new Date().toISOString() };
        projects = projects.map((p) => (p.id === id ? updated : p));
        return { ok: updated };
      }
      case "delete_project":
        projects = projects.filter((p) => p.id !== a.id);
        return { ok: null };
      default:
        return undefined;
    }
  };
}

export const INSTALLATIONS = [
  { version: "20.5.410", path: "/opt/hfs20.5.410", buildNumber: "410", platform: "linux", isValid: true, managed: true, symbolsPresent: null },
  { version: "20.0.724", path: "/opt/hfs20.0.724", buildNumber: "724", platform: "linux", isValid: true, managed: false, symbolsPresent: null },
];

export const ORGS = {
  organizations: [
    { name: "Acme Studios", slug: "acme", description: null, avatarUrl: null, memberCount: 12, isPersonal: false, role: "owner", createdAt: null, updatedAt: null },
  ],
  personalOrg: null,
};

export const TEAMS = [
  { id: "t-fx", name: "FX", slug: "fx", description: "Destruction and pyro", isPrivate: false, memberCount: 5, role: "admin", sampleMembers: [], createdAt: null, updatedAt: null },
  { id: "t-lgt", name: "Lighting", slug: "lighting", description: null, isPrivate: true, memberCount: 1, role: "member", sampleMembers: [], createdAt: null, updatedAt: null },
];

export const TEAM_MEMBERS = {
  members: [
    { userId: "user-ada", email: "ada@example.com", name: "Ada Lovelace", avatarUrl: null, role: "admin", joinedAt: null },
    { userId: "user-bo", email: "bo@example.com", name: "Bo Chen", avatarUrl: null, role: "member", joinedAt: null },
  ],
  available: [{ userId: "user-cy", email: "cy@example.com", name: "Cy Park", avatarUrl: null, role: "member" }],
};

export const TEAM_PROJECTS = [
  {
    id: "tp-1", name: "Harbor", description: "Shared harbour set", teamName: "FX", teamSlug: "fx", houdiniVersion: "20.5.410", houdiniPath: null, scenePath: null, hipPath: null,
    bannerUrl: null, splashUrl: null, updatedAt: ago(300), platform: "linux", envVars: {}, envVarMethods: {}, packageIds: ["acme/wave-tools@1.2.3"], disabledPackageIds: [],
    disabledEnvVars: [], includeDefaultPackage: true, version: 3, sortOrder: 0, organizationSlug: "acme", organizationName: "Acme Studios", createdAt: ago(9000),
  },
];

export const CREATOR_PACKAGES = [
  { path: "ada/wave-tools", title: "Wave Tools", status: "published", description: "Ocean helpers", latestVersion: "1.2.3", isYanked: false, updatedAt: ago(600) },
  { path: "ada/pyro-kit", title: "Pyro Kit", status: "draft", description: null, latestVersion: null, isYanked: false, updatedAt: ago(6000) },
];

export const DEV_PACKAGES = [{ name: "ada/wave-tools", targetId: "p-bravo", path: "/home/ada/dev/wave-tools", createdAt: ago(100) }];

// The store lists its packages by slug, as the package manager keeps them.
const stored = (name: string, version: string) => ({ name, version, description: null, author: null, source: "local", compatible: true, houdiniCompat: null, platform: null, createdAt: null });
export const INSTALLED_PACKAGES = [
  stored("wave-tools", "1.2.3"),
  // Not the version any project pins: nothing resolves to it.
  stored("wave-tools", "1.1.0"),
  stored("pyro-kit", "2.0.1"),
  stored("vostrelle", "1.0.0"),
  stored("unused-lib", "0.3.0"),
];

export const SESSIONS = [
  {
    sessionId: "s-1", launchNonce: "n", pid: 4242, port: 50111, state: "running", projectId: "p-bravo", hipFile: "/home/ada/shots/sh010_pyro_v012.hip", activity: null,
    lastHeartbeat: ago(0), source: "spawned", startedAt: ago(95), exit: null, useDevOverrides: false, projectName: "Bravo",
  },
  {
    sessionId: "s-2", launchNonce: "n2", pid: 4310, port: null, state: "unresponsive", projectId: "p-echo", hipFile: null, activity: "Cooking /obj/geo1", customName: "Echo lookdev",
    lastHeartbeat: ago(3), source: "spawned", startedAt: ago(12), exit: null, useDevOverrides: true, projectName: "Echo",
  },
];

export const AUTOSAVES = [
  { path: "/home/ada/shots/backup/sh010_pyro_v012_bak3.hip", modified: ago(40), sizeBytes: 18_400_000, kind: "backup" },
  { path: "/tmp/houdini_temp/crash.sh010_pyro_v012.txt", modified: ago(20), sizeBytes: 18_200, kind: "crash" },
];

/** Each view's lists: the commands that fill them, for the empty, error and loading states. */
export const VIEW_LISTS: Record<string, string[]> = {
  projects: ["get_projects", "sync_pull_projects", "sync_push_projects", "user_list_team_projects"],
  teams: ["team_list"],
  packages: ["creator_list_packages", "creator_list_org_packages", "list_all_dev_packages", "list_dev_packages", "list_local_packages"],
  installed: ["discover_houdini_installations", "quarn_list_packages"],
  sessions: ["sessions_list", "sessions_list_autosaves"],
};

export const CONTENT: Record<string, unknown> = {
  get_credentials: CREDENTIALS,
  auth_refresh_token: CREDENTIALS,
  user_get_profile: PROFILE,
  user_get_library: [],
  org_list: ORGS,
  org_get_library: [],
  get_projects: PROJECTS,
  get_banner_download_url: BANNER_DATA_URL,
  sync_pull_projects: PROJECTS,
  sync_push_projects: PROJECTS,
  discover_houdini_installations: INSTALLATIONS,
  team_project_draft_list: [{ projectId: "tp-1", orgSlug: "acme", teamSlug: "fx", data: {}, updatedAt: ago(30) }],
  user_list_team_projects: TEAM_PROJECTS,
  team_list_my_projects: TEAM_PROJECTS,
  team_list: TEAMS,
  team_list_members: TEAM_MEMBERS,
  creator_list_packages: CREATOR_PACKAGES,
  creator_list_org_packages: CREATOR_PACKAGES,
  creator_list_package_versions: [
    { id: "v3", versionNumber: "1.2.3", isActive: true, createdAt: ago(600), sizeBytes: "4194304", yankedAt: null, changelog: null },
    { id: "v2", versionNumber: "1.2.2", isActive: false, createdAt: ago(9000), sizeBytes: "4000000", yankedAt: ago(8000), changelog: null },
  ],
  list_all_dev_packages: DEV_PACKAGES,
  list_dev_packages: DEV_PACKAGES,
  list_local_packages: [{ name: "studio/lookdev-presets", targetId: "p-bravo", path: "/mnt/studio/lookdev-presets", createdAt: ago(500) }],
  list_project_houdini_editions: { "p-bravo": "fx" },
  list_debug_build_projects: [],
  get_dev_build_profile: "release",
  quarn_list_packages: INSTALLED_PACKAGES,
  quarn_discover_packages: { envVars: [], hooks: {} },
  sessions_list: SESSIONS,
  sessions_list_autosaves: AUTOSAVES,
  get_autostart: true,
  get_minimize_to_tray: true,
  get_claude_plugins_discovery: false,
  get_claude_mcp_plugin: true,
  get_claude_code_detected: true,
  get_remote_session_compat: true,
  get_houdini_search_paths: ["/opt/sidefx", "/mnt/tools/houdini"],
  get_remote_api_config: { enabled: true, port: 18925, running: true, token: "vo_4f1c2e9a7b", baseUrl: "http://127.0.0.1:18925" },
  sync_shared_projects: { projects: TEAM_PROJECTS, changedIds: [] },
  take_recovery_notice: null,
  update_self_supported: true,
  "plugin:app|version": "0.49.3",
  "plugin:updater|check": null,
};
