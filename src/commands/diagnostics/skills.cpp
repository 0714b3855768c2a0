// The instructional documents of the assistant plug-in's three skills,
// written byte for byte into the plug-in folder.

#include "commands/diagnostics/claude_mcp.hpp"

#include <array>

namespace vo::commands::claude_mcp {

namespace {

// The raw literal ends only at its "md" delimiter, so quotes and parentheses need no escaping. The
// text starts right after the opening parenthesis because the "---" front matter belongs on the
// first line; a line break there would push it down. The `name` field repeats the folder name in
// kFiles, and the template and four references cited here must keep the paths they have there.
constexpr std::string_view kManifestSkill = R"md(---
name: quarn-manifest
description: Author, fix and migrate quarn.toml package manifests for Vostrelle packages.
when_to_use: When the user creates a Houdini package, edits or repairs its quarn.toml, migrates a legacy manifest, ships Claude Code plug-ins from a package, or builds and packs a release.
allowed-tools: Read, Edit, Write, Bash(quarn:*)
---

# Authoring a quarn.toml manifest

A Vostrelle package is a folder with a `quarn.toml` at its root. The manifest
names the package, says which Houdini versions it supports, what it puts on
Houdini's search paths and which scripts and operators it ships.

## Decide what the user needs

1. **A new package**: start from `templates/quarn.toml`, fill in `[package]`
   (`name` as "creator/slug", `version`, `description`) and the minimum
   Houdini version, then add only the sections the package uses.
2. **Add or fix a section**: read `reference/schema.md` for the table's fields
   and types before editing; keep the user's comments and order.
3. **Migrate a legacy manifest**: follow the migration table at the end of
   `reference/schema.md`; move environment entries into `[env]` and keep
   the old file until the new one validates.
4. **Ship Claude Code plug-ins from a package**: see
   `reference/vo-conventions.md`.
5. **Build and pack a release**: see `reference/build-and-release.md`.
6. **Declare operators (HDAs)**: list their files so the operator index is
   built at pack time; see `reference/build-and-release.md`.

## Validate

- Run `quarn check` in the package folder after every edit and fix what it
  reports, top to bottom: later errors often follow from the first.
- Versions follow semantic versioning; requirements use Cargo-style ranges.
- Paths in the manifest are relative to the package root and must stay
  inside it.

## References

- `reference/schema.md`: every table and field.
- `reference/vo-conventions.md`: the application's own conventions.
- `reference/python-and-scripts.md`: Python dependencies and scripts.
- `reference/build-and-release.md`: building, packing and publishing.
)md";

// The migration table has to stay at the end, where the main document says it is. The other texts
// lean on these definitions: the template's [env] example uses `$PACKAGE_ROOT` and `method`, and
// the build reference speaks of the profiles described here.
constexpr std::string_view kManifestSchema = R"md(# quarn.toml field reference

## [package]
- `name` (string, required): "creator/slug"; lower-case letters, digits and hyphens.
- `version` (string, required): semantic version, such as "1.4.0".
- `description` (string): one sentence shown in the catalogue.
- `houdini` (string): the Houdini versions supported, as a requirement (">=20.5").
- `license`, `homepage`, `repository` (strings): shown on the package page.

## [dependencies]
Keys are package paths, values version requirements ("^1.2") or tables with
`version` and `optional`.

## [env]
Variables set when Houdini starts. A value is a string, or a table with
`value` and `method` ("prepend", "append" or "replace"). `$PACKAGE_ROOT`
expands to the installed package folder.

## [scripts]
Named commands run by the application (see python-and-scripts.md).

## [build]
`command` and `output_dir` for packages that compile; profiles under
`[build.profiles.<name>]`.

## [pack]
`include` and `exclude` globs deciding what goes into the release archive.

## Migrating a legacy manifest
| legacy | quarn.toml |
|---|---|
| `package.json` "env" list | `[env]` table |
| "hpath" entries | `HOUDINI_PATH` in `[env]` with method "prepend" |
| "requires" | `[dependencies]` |
)md";

// Relies on the [env] table from the schema reference. The value is one string that holds several
// folders, so "/a/x:/b/y" names two plug-ins.
constexpr std::string_view kManifestConventions = R"md(# Vostrelle conventions

- `VO_CLAUDE_PLUGINS` in `[env]` lists absolute folders of Claude Code plug-ins
  that the package ships, separated by ":". Project preparation gathers them
  into a per-project marketplace when plug-in discovery is switched on.
- Develop against a local checkout with a dev override instead of publishing:
  the project then uses the folder in place of the registry version.
- Keep registry releases on a release branch and develop on another; the
  manifest's version moves only on the release branch.
)md";

// The schema's [scripts] section points here by the bare file name, which works because both files
// lie in the same folder. `command` and `args` are the fields the template's hello example fills
// in.
constexpr std::string_view kManifestPython = R"md(# Python dependencies and scripts

- Declare Python requirements per script; the application creates an
  environment per script with uv and caches it.
- A script has `command`, optional `args`, and display metadata (`title`,
  `description`, `icon`) that the application shows in its script menu.
- Prebuilt binaries can be shipped as scripts: put them under `bin/` and
  reference them relative to the package root.
)md";

// The main document sends readers here for releases and also for operators, so the text has to
// keep covering both. The `include` it mentions is the field of [pack] in the schema.
constexpr std::string_view kManifestBuild = R"md(# Building and releasing

1. `quarn build` runs the build command of the chosen profile.
2. `quarn pack` stages the files, runs prepack scripts on the stage (never on
   the sources), applies the ignore files and writes the archive with its
   checksum and signature.
3. Publishing registers the version and uploads the archive.

Pitfalls: a stage path outside the package is refused; generated files must be
listed in `include`; per-Houdini-major content goes in folders named after the
major version. Operators are indexed at pack time from the declared files.
)md";

// Only [package] carries live values; the examples under the other tables are commented out, so an
// untouched copy declares no dependency, variable or script. The values follow the schema:
// "creator/my-package" is creator/slug in lower case, and "0.1.0" is a semantic version.
constexpr std::string_view kManifestTemplate = R"md(# quarn.toml: a starting point. Remove the sections you do not need.

[package]
name = "creator/my-package"
version = "0.1.0"
description = "What this package does, in one sentence."
houdini = ">=20.5"

[dependencies]
# "creator/other-package" = "^1.0"

[env]
# HOUDINI_PATH = { value = "$PACKAGE_ROOT", method = "prepend" }

[scripts]
# hello = { command = "python", args = ["scripts/hello.py"] }
)md";

// Bash is allowed without a command pattern here, unlike the `Bash(quarn:*)` of the manifest
// skill, as building and attaching need other programs. The order of the steps matters: the
// override decides which folder the project uses, the debug build must lie there before the
// launch, and the process id exists only afterwards.
constexpr std::string_view kDsoSkill = R"md(---
name: houdini-dso-debug
description: Debug and profile a native Houdini plug-in (DSO) in a Houdini launched by Vostrelle Desktop.
when_to_use: When a compiled Houdini plug-in crashes, misbehaves or is slow and the user wants to attach a debugger or profile it.
allowed-tools: Read, Edit, Write, Bash, Grep, Glob
---

# Debugging a Houdini plug-in

## Prerequisites
- Vostrelle Desktop running with its remote control API on.
- The plug-in's package linked as a dev override in the project.

## Workflow
1. **Dev override**: point the project at the local build folder.
2. **Debug build**: build with symbols and without optimisation.
3. **Houdini's debug symbols**: install them for the project's Houdini build
   through the application (a background job; poll it until done).
4. **Launch and find the session**: launch the project, then list sessions to
   get the Houdini process id.
5. **Attach**: attach the debugger to that process (see
   `reference/build-and-attach.md` and `templates/launch.json`).
6. **Profile**: see `reference/profiling.md`.

## Common failures
- The plug-in is not loaded: check the session's environment for the dev path.
- Breakpoints never hit: the loaded library is not the debug build.
- Review changes with `reference/code-review.md`.
)md";

// The restart loop needs no new override because a rebuild lands in the folder the project already
// points at. The old session has to go first, since a running process keeps the library it loaded.
constexpr std::string_view kDsoWorkflow = R"md(# The Vostrelle side of the workflow

- Use the MCP tools to list projects, add a dev package override, launch the
  project (optionally with a profiler), list sessions and run Python in a
  session.
- Restart loop: rebuild, kill the session, launch again; the override stays.
)md";

// The flags answer the main document's case of breakpoints that are never hit: `-g` adds the
// symbols and `-O0` keeps the code close to the source. Both help only if the output lands where
// the override points.
constexpr std::string_view kDsoAttach = R"md(# Building and attaching

- Build with `-g -O0`; keep the output where the dev override points.
- Houdini loads DSOs from `HOUDINI_DSO_PATH`; check it in the session.
- Attach to the Houdini process itself, not the launcher.
)md";

// The monitor tells which node is slow, a native profiler which function inside the library. Work
// done at start-up is over before one could attach, hence the launch with a profiler.
constexpr std::string_view kDsoProfiling = R"md(# Profiling

- Houdini's performance monitor for cook times per node.
- Native CPU profilers (perf, Instruments) for hot spots inside the DSO.
- Launch with a profiler through the application to capture from start-up.
)md";

// Plain JSON without comments, so a strict parser accepts it. The names in braces are stored here
// unexpanded; the process id is the one found by listing sessions in the main document's workflow.
constexpr std::string_view kDsoLaunchJson = R"md({
  "version": "0.2.0",
  "configurations": [
    {
      "name": "Attach to Houdini",
      "type": "cppdbg",
      "request": "attach",
      "program": "${HOUDINI_INSTALL}/bin/houdini",
      "processId": "${SESSION_PID}",
      "additionalSOLibSearchPath": "${BUILD_DIR}"
    }
  ]
}
)md";

// Static state matters because one loaded library serves the node instances of a whole Houdini
// process, so a static variable would carry values from one node to another.
constexpr std::string_view kDsoReview = R"md(# Code review checklist

- Every `cookMySop` path unlocks its inputs and reports errors with `addError`.
- No static state shared between node instances.
- Parameters read once per cook, at the time the cook needs them.
)md";

// Cooking comes before reading the errors because the messages belong to the latest cook. One
// change at a time lets a different result be traced to a single edit.
constexpr std::string_view kSceneSkill = R"md(---
name: houdini-scene-debug
description: Diagnose a Houdini scene or node graph in a live session through its Python bridge.
when_to_use: When a node errors, a cook gives unexpected results, or geometry is lost in a scene open in a Houdini launched by Vostrelle Desktop.
allowed-tools: Read, Edit, Write, Bash
---

# Debugging a live scene

1. Find the session (list sessions) and target it by id.
2. Cook the node in question and read its errors and warnings.
3. Route by node type: SOPs in `reference/geometry-sop.md`, APEX graphs in
   `reference/apex.md`.
4. Change one thing at a time and cook again.

Never save over the user's scene without asking.
)md";

// Comparing a node with its input shows where data is lost: 100 points going in and 80 coming out
// point at this node, while 80 on both sides send the search further upstream.
constexpr std::string_view kSceneGeometry = R"md(# Reading SOP geometry

- `node.geometry()` gives the cooked output; read point, primitive and detail
  attributes and groups from it.
- Walk the inputs upstream to find where points or attributes disappear.
)md";

// The part of the scene skill for graphs, where the search follows ports and connections instead
// of point attributes.
constexpr std::string_view kSceneApex = R"md(# APEX graphs

- Read the graph's errors first; then its nodes and connections.
- Callback signature mismatches show as port type errors.
)md";

// Six files, six files and three make the 15. A row added without raising the size does not
// compile, but a size left too high pads the array with a row of empty views that skill_files()
// would hand out. Paths are relative to the skill's folder, and a pair of skill and path must be
// unique, since two equal pairs would name one file.
constexpr std::array<SkillFile, 15> kFiles{{
    {"quarn-manifest", "SKILL.md", kManifestSkill},
    {"quarn-manifest", "reference/schema.md", kManifestSchema},
    {"quarn-manifest", "reference/vo-conventions.md", kManifestConventions},
    {"quarn-manifest", "reference/python-and-scripts.md", kManifestPython},
    {"quarn-manifest", "reference/build-and-release.md", kManifestBuild},
    {"quarn-manifest", "templates/quarn.toml", kManifestTemplate},
    {"houdini-dso-debug", "SKILL.md", kDsoSkill},
    {"houdini-dso-debug", "reference/vostrelle-workflow.md", kDsoWorkflow},
    {"houdini-dso-debug", "reference/build-and-attach.md", kDsoAttach},
    {"houdini-dso-debug", "reference/profiling.md", kDsoProfiling},
    {"houdini-dso-debug", "templates/launch.json", kDsoLaunchJson},
    {"houdini-dso-debug", "reference/code-review.md", kDsoReview},
    {"houdini-scene-debug", "SKILL.md", kSceneSkill},
    {"houdini-scene-debug", "reference/geometry-sop.md", kSceneGeometry},
    {"houdini-scene-debug", "reference/apex.md", kSceneApex},
}};

}  // namespace

// The span views the array without a copy. The array and the literals behind its views have static
// storage, so a caller may keep either for the whole run.
std::span<const SkillFile> skill_files() { return kFiles; }

}  // namespace vo::commands::claude_mcp
