/*
 * Holds the layout of the local database as one SQL text, which needs nothing but the tables it
 * creates itself. Each index stands after its table, because the statements run in order and an
 * index on a table that does not exist yet would fail. In the shared project cache, lists and maps
 * are JSON inside TEXT columns, so the defaults '[]' and '{}' are the empty forms that still
 * parse. The cache rows are found by id, which the upsert relies on to replace a row instead of
 * adding a second one.
 */
#include "db/schema.hpp"

namespace vo::db {

// The header's extern declaration must be seen first, since a namespace-level const would
// otherwise be private to this source file. IF NOT EXISTS compares names alone: a column added to
// a table here does not reach a database that already has that table. The partial unique index on
// projects lets two projects without an organization share a name, but not two in the same one. A
// package key of (name, target_id) lets one name serve several targets, and the separate target_id
// index helps lookups by target, since that key leads with name.
const std::string_view kSchemaSql = R"SQL(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    houdini_version TEXT NOT NULL,
    description TEXT,
    platform TEXT,
    houdini_path TEXT,
    scene_path TEXT,
    hip_path TEXT,
    env_vars TEXT,
    env_var_methods TEXT NOT NULL DEFAULT '{}',
    package_ids TEXT NOT NULL DEFAULT '[]',
    disabled_package_ids TEXT NOT NULL DEFAULT '[]',
    disabled_env_vars TEXT NOT NULL DEFAULT '[]',
    banner_url TEXT,
    splash_url TEXT,
    organization_slug TEXT,
    sync_status TEXT NOT NULL DEFAULT 'local',
    remote_id TEXT,
    last_used TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    include_default_package INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER,
    user_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_projects_user_id ON projects (user_id);
CREATE INDEX IF NOT EXISTS idx_projects_sync_status ON projects (sync_status);
CREATE INDEX IF NOT EXISTS idx_projects_remote_id ON projects (remote_id);
CREATE INDEX IF NOT EXISTS idx_projects_organization_slug ON projects (organization_slug);
CREATE INDEX IF NOT EXISTS idx_projects_name_org ON projects (name, organization_slug);
CREATE UNIQUE INDEX IF NOT EXISTS idx_projects_unique_name_org ON projects (name, organization_slug)
    WHERE organization_slug IS NOT NULL;

CREATE TABLE IF NOT EXISTS shared_project_cache (
    id TEXT PRIMARY KEY,
    organization_slug TEXT NOT NULL,
    team_name TEXT,
    team_slug TEXT,
    name TEXT NOT NULL,
    description TEXT,
    houdini_version TEXT,
    platform TEXT,
    houdini_path TEXT,
    scene_path TEXT,
    hip_path TEXT,
    env_vars TEXT NOT NULL DEFAULT '{}',
    env_var_methods TEXT NOT NULL DEFAULT '{}',
    package_ids TEXT NOT NULL DEFAULT '[]',
    disabled_package_ids TEXT NOT NULL DEFAULT '[]',
    disabled_env_vars TEXT NOT NULL DEFAULT '[]',
    banner_url TEXT,
    splash_url TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    packages_synced INTEGER NOT NULL DEFAULT 0,
    packages_sync_error TEXT,
    updated_at TEXT NOT NULL,
    cached_at TEXT NOT NULL,
    include_default_package INTEGER NOT NULL DEFAULT 1,
    last_used TEXT,
    sort_order INTEGER
);
CREATE INDEX IF NOT EXISTS idx_spc_org ON shared_project_cache (organization_slug);

CREATE TABLE IF NOT EXISTS managed_houdini_installations (
    id TEXT PRIMARY KEY,
    version TEXT NOT NULL,
    build_number TEXT NOT NULL,
    platform TEXT NOT NULL,
    installed_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS dev_packages (
    name TEXT NOT NULL,
    target_id TEXT NOT NULL,
    path TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (name, target_id)
);
CREATE INDEX IF NOT EXISTS idx_dev_packages_target ON dev_packages (target_id);

CREATE TABLE IF NOT EXISTS local_packages (
    name TEXT NOT NULL,
    target_id TEXT NOT NULL,
    path TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (name, target_id)
);
CREATE INDEX IF NOT EXISTS idx_local_packages_target ON local_packages (target_id);

CREATE TABLE IF NOT EXISTS project_launch_editions (
    target_id TEXT PRIMARY KEY,
    edition TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS team_project_drafts (
    project_id TEXT PRIMARY KEY,
    org_slug TEXT NOT NULL,
    team_slug TEXT NOT NULL,
    data TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tpd_org ON team_project_drafts (org_slug);
)SQL";

}  // namespace vo::db
