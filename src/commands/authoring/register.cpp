/*
 * Fills the command table with the package-authoring commands, in two sets. Rows added with add
 * serve the UI, and rows added with add_remote serve the remote control API under the same names.
 * Where a command is in both sets, both lambdas call the same function, so a change in that
 * function reaches both callers, while a change to a signature must be made in both rows. The
 * lambdas hold no logic beyond turning decoded arguments into the call's parameters. Publishing
 * and SideFX store rows come from their own registration functions, called at the end.
 */
#include "commands/authoring/register.hpp"

#include "commands/authoring/dev_packages.hpp"
#include "commands/authoring/local_package.hpp"
#include "commands/authoring/local_packages.hpp"
#include "commands/authoring/manifest.hpp"
#include "commands/authoring/publish_rows.hpp"
#include "commands/authoring/sidefx_store/register.hpp"
#include "commands/table/folder_opener.hpp"

namespace vo::commands::authoring {

namespace {

using table::arg;
using table::command;
using table::Context;
using table::Mode;
using table::remote_row;
using table::required;
using OptString = std::optional<std::string>;

// Rows that work on a folder named by the caller. Their handlers ignore the context, since all
// they need is in the arguments, and none of them has a remote counterpart in add_remote_rows.
void add_folder_rows(table::CommandTable& t) {
    t.add(command(
        "quarn_validate_local_package", Mode::Task, "Reads a local package folder's manifest.",
        [](Context&, std::string path) { return validate_local_package(path); }, arg<std::string>("path")));
    // The descriptors follow the lambda's parameters one for one. The optional ones decode to an
    // empty optional, which is passed on unchanged except for "bare".
    t.add(command(
        "quarn_init_package", Mode::Task, "Writes a new package manifest into a folder.",
        [](Context&, std::string path, std::string package_path, std::string name, OptString description,
           OptString version, OptString houdini_min, OptString houdini_max, std::optional<bool> bare) {
            // InitRequest is filled by position, with several strings side by side, so the order
            // here must follow its field order: description comes before version. An absent "bare"
            // counts as false, so leaving it out and sending false both give Layout::Full, and
            // true gives Layout::Bare.
            return init_package(InitRequest{
                std::move(path), std::move(package_path), std::move(name), std::move(description), std::move(version),
                std::move(houdini_min), std::move(houdini_max), bare.value_or(false) ? Layout::Bare : Layout::Full});
        },
        arg<std::string>("path"), arg<std::string>("package_path"), arg<std::string>("name"),
        arg<OptString>("description"), arg<OptString>("version"), arg<OptString>("houdini_min"),
        arg<OptString>("houdini_max"), arg<std::optional<bool>>("bare")));
    // Takes nothing but the folder: whether the archive is signed depends on the machine's
    // configured key, not on an argument, so the same call can answer with or without a signature.
    t.add(command(
        "quarn_pack_package", Mode::Task,
        "Packs a local package into an archive, signed when a signing key is configured.",
        [](Context&, std::string path) { return pack_package(path); }, arg<std::string>("path")));
    t.add(command(
        "quarn_read_package_manifest", Mode::Task,
        "Reads a package's quarn.toml: null means there is no manifest yet; an error reply means the file exists "
        "but cannot be read or parsed.",
        [](Context&, std::string path) { return read_package_manifest(path); }, arg<std::string>("path")));
    // Apart from "path", which picks the folder, the arguments are optional. An empty optional
    // stands for a field that was not given, which differs from a given but empty string.
    t.add(command(
        "quarn_update_package_manifest", Mode::Task, "Updates the given fields of a package manifest.",
        [](Context&, std::string path, OptString package_path, OptString name, OptString version, OptString description,
           OptString houdini_min, OptString houdini_max) {
            // Version comes before description here, the reverse of the order in
            // quarn_init_package. Both are optional strings, so a list copied from one row to the
            // other would compile and swap the two values.
            return update_package_manifest(
                path, ManifestEdit{std::move(package_path), std::move(name), std::move(version), std::move(description),
                                   std::move(houdini_min), std::move(houdini_max)});
        },
        arg<std::string>("path"), arg<OptString>("package_path"), arg<OptString>("name"), arg<OptString>("version"),
        arg<OptString>("description"), arg<OptString>("houdini_min"), arg<OptString>("houdini_max")));
}

// Rows for the two kinds of folder link, dev overrides and local packages. A target id scopes the
// links, and a name picks one within a target.
void add_link_rows(table::CommandTable& t) {
    t.add(command(
        "list_dev_packages", Mode::Task, "The dev-package overrides of one target.",
        [](Context&, std::string target_id) { return list_dev_packages(target_id); }, arg<std::string>("target_id")));
    // Takes no target id, so the answer mixes targets; the "targetId" of a record tells which one
    // a link belongs to.
    t.add(command("list_all_dev_packages", Mode::Task,
                  "Every dev-package override of every target, for views that map a folder back to its package "
                  "name without knowing the target.",
                  [](Context&) { return list_all_dev_packages(); }));
    // The caller supplies the name here, unlike add_local_package, where it comes from the
    // folder's manifest.
    t.add(command(
        "add_dev_package", Mode::Task, "Adds or replaces a dev-package override.",
        [](Context&, std::string name, std::string path, std::string target_id) {
            // All three values are strings passed by position: name, path, then target.
            return add_dev_package(name, path, target_id);
        },
        arg<std::string>("name"), arg<std::string>("path"), arg<std::string>("target_id")));
    // Needs the target as well as the name, because the same package can be overridden in several
    // targets.
    t.add(command(
        "remove_dev_package", Mode::Task, "Removes a dev-package override.",
        [](Context&, std::string name, std::string target_id) { return remove_dev_package(name, target_id); },
        arg<std::string>("name"), arg<std::string>("target_id")));
    // Looks the folder up by name alone, without a target id, while open_local_package_dir needs
    // both. The opener is taken from the context, so the function it calls gets the means to open
    // a folder without depending on the table.
    t.add(command(
        "open_dev_package_dir", Mode::Task,
        "Opens the folder linked as the package's dev override in the system's file manager; the folder is read "
        "from the stored overrides, never taken from the UI.",
        [](Context& ctx, std::string name) { return open_dev_package_dir(name, table::folder_opener(ctx)); },
        arg<std::string>("name")));
    t.add(command(
        "list_local_packages", Mode::Task, "The local packages linked to a personal project.",
        [](Context&, std::string target_id) { return list_local_packages(target_id); }, arg<std::string>("target_id")));
    // May write into the user's folder: linking one that has no manifest creates it, so this row
    // is more than a change to stored links.
    t.add(command(
        "add_local_package", Mode::Task,
        "Links a local Houdini package folder to a personal project, writing a minimal quarn.toml when it has "
        "none; the link is keyed by the package's \"creator/slug\" identifier.",
        [](Context&, std::string path, std::string target_id) { return add_local_package(path, target_id); },
        arg<std::string>("path"), arg<std::string>("target_id")));
    t.add(command(
        "remove_local_package", Mode::Task, "Unlinks a local package from a personal project.",
        [](Context&, std::string name, std::string target_id) { return remove_local_package(name, target_id); },
        arg<std::string>("name"), arg<std::string>("target_id")));
    t.add(command(
        "open_local_package_dir", Mode::Task,
        "Opens a linked local package's folder in the system's file manager; the folder is read from the stored "
        "links, never taken from the UI.",
        [](Context& ctx, std::string name, std::string target_id) {
            // Name and target together select the stored link whose path is opened; a path cannot
            // be passed in because the row has no such argument.
            return open_local_package_dir(name, target_id, table::folder_opener(ctx));
        },
        arg<std::string>("name"), arg<std::string>("target_id")));
}

// Remote counterparts of the list, add and remove rows. The two rows that open a file manager are
// left out, as are the folder rows. Help texts are longer than the UI's because a remote caller
// has to learn from them where an id comes from and what a call changes.
void add_remote_rows(table::CommandTable& t) {
    using Ctx = const Context&;
    // required gives the argument's name and its type as text, while the C++ type comes from the
    // lambda; the two have to agree and stay in the same order.
    t.add_remote(remote_row(
        "list_dev_packages",
        "List the dev-package overrides linked to a project. target_id is the project id from get_projects "
        "(personal or team).",
        [](Ctx, std::string target_id) { return list_dev_packages(target_id); }, required("target_id", "string")));
    t.add_remote(remote_row("list_all_dev_packages", "List dev-package overrides across all projects.",
                            [](Ctx) { return list_all_dev_packages(); }));
    // The rule that a repeated name and target replaces the path is part of what remote callers
    // are told, so a change to add_dev_package that drops it must change this text too.
    t.add_remote(remote_row(
        "add_dev_package",
        "Link a local package workspace as a dev-package override on a project: name is the package path "
        "('creator/package'), path an absolute local directory (must exist), target_id the project id from "
        "get_projects. A dev launch (launch_project with use_dev_overrides=true) then loads this local workspace "
        "instead of the published registry version. Upsert: re-adding the same name+target replaces the path.",
        [](Ctx, std::string name, std::string path, std::string target_id) {
            return add_dev_package(name, path, target_id);
        },
        required("name", "string"), required("path", "string"), required("target_id", "string")));
    t.add_remote(remote_row(
        "remove_dev_package", "Remove a dev-package override from a project (name + target_id as in add_dev_package).",
        [](Ctx, std::string name, std::string target_id) { return remove_dev_package(name, target_id); },
        required("name", "string"), required("target_id", "string")));
    t.add_remote(remote_row(
        "list_local_packages",
        "List the local packages linked to a personal project. target_id is the project id from get_projects "
        "(personal projects only).",
        [](Ctx, std::string target_id) { return list_local_packages(target_id); }, required("target_id", "string")));
    // The stored name is not known before the call, since it comes from the manifest. A caller has
    // to keep the name in the reply to unlink the package later.
    t.add_remote(remote_row(
        "add_local_package",
        "Link a local Houdini package folder (not published on Vostrelle) to a personal project: path is an "
        "absolute local directory (must exist), target_id the project id from get_projects (personal only — "
        "org/team projects are rejected). If the folder has no quarn.toml, a minimal 'local/<slug>' manifest is "
        "written into it so it can be linked. The package loads on every launch of the project. The link is "
        "machine-local and never synced. Returns the stored entry whose name is the package's 'creator/slug' "
        "identifier (use it with remove_local_package). Upsert: re-linking the same identifier replaces the path.",
        [](Ctx, std::string path, std::string target_id) { return add_local_package(path, target_id); },
        required("path", "string"), required("target_id", "string")));
    // Expects the identifier, not the folder path that was given when the link was added.
    t.add_remote(remote_row(
        "remove_local_package",
        "Unlink a local package from a personal project. name is the package's 'creator/slug' identifier from "
        "list_local_packages; target_id the project id.",
        [](Ctx, std::string name, std::string target_id) { return remove_local_package(name, target_id); },
        required("name", "string"), required("target_id", "string")));
}

}  // namespace

// Entry point for the whole authoring area. Names repeated between add_link_rows and
// add_remote_rows are intended: they go in through different calls, one for each kind of caller.
void register_authoring_commands(table::CommandTable& t) {
    add_folder_rows(t);
    add_link_rows(t);
    add_publish_rows(t);
    add_remote_rows(t);
    sidefx_store::register_sidefx_store_commands(t);
}

}  // namespace vo::commands::authoring
