/*
 * Binds the publishing command names to the functions that do the work, as rows added to the
 * shared command table. A row pairs a name, a run mode and a help text with a small lambda,
 * followed by the argument descriptors the call is decoded with. On a call the lambda takes the
 * API client from the context's shared state, forwards the decoded arguments and hands the
 * function's result straight back. No row keeps state of its own, so the three groups can be added
 * in any order.
 */
#include "commands/authoring/publish_rows.hpp"

#include "commands/authoring/catalogue.hpp"
#include "commands/authoring/library.hpp"
#include "commands/authoring/publish_records.hpp"
#include "commands/authoring/release_upload.hpp"
#include "commands/authoring/versions.hpp"
#include "foundation/events.hpp"

namespace vo::commands::authoring {

namespace {

using table::arg;
using table::command;
using table::Context;
using table::Mode;
using S = std::string;

// Hands out a reference into the shared state, not a client of its own, so a handler should use it
// within the call and not store it.
const api::ApiClient& client_of(const Context& ctx) { return ctx.state->get<api::ApiClient>(); }

void add_catalogue_rows(table::CommandTable& t) {
    t.add(command("creator_list_packages", Mode::Task, "The signed-in creator's packages on the web service.",
                  [](Context& ctx) { return creator_list_packages(client_of(ctx)); }));
    t.add(command(
        "creator_list_org_packages", Mode::Task, "An organisation's creator packages.",
        [](Context& ctx, const S& organization) { return creator_list_org_packages(client_of(ctx), organization); },
        arg<S>("organization")));
    // The whole request arrives as one object under "request", so its fields are described by the
    // record type and a new field needs no change here.
    t.add(command(
        "creator_create_package", Mode::Task, "Creates a package on the web service.",
        [](Context& ctx, const api::CreatePackageRequest& request) {
            return creator_create_package(client_of(ctx), request);
        },
        arg<api::CreatePackageRequest>("request")));
}

void add_version_rows(table::CommandTable& t) {
    t.add(command(
        "creator_register_version", Mode::Task, "Registers a package version on the web service.",
        [](Context& ctx, const api::RegisterVersionRequest& request) {
            return creator_register_version(client_of(ctx), request);
        },
        arg<api::RegisterVersionRequest>("request")));
    t.add(command(
        "creator_list_package_versions", Mode::Task, "The versions of a creator package.",
        [](Context& ctx, const S& package_path) { return creator_list_package_versions(client_of(ctx), package_path); },
        arg<S>("package_path")));
    // Descriptors match the lambda's parameters by position. "package_path" and "version_id" are
    // both strings, so swapping two of them still compiles but sends the values to the wrong
    // parameters.
    t.add(command(
        "creator_yank_version", Mode::Task, "Yanks a version, or withdraws the yank when \"yank\" is false.",
        [](Context& ctx, const S& package_path, const S& version_id, bool yank) {
            // One row serves both directions: true yanks the version, false lifts an earlier yank.
            return creator_yank_version(client_of(ctx), package_path, version_id, yank);
        },
        arg<S>("package_path"), arg<S>("version_id"), arg<bool>("yank")));
    t.add(command(
        "creator_delete_version", Mode::Task, "Deletes a package version.",
        [](Context& ctx, const S& package_path, const S& version_id) {
            return creator_delete_version(client_of(ctx), package_path, version_id);
        },
        arg<S>("package_path"), arg<S>("version_id")));
}

void add_storage_rows(table::CommandTable& t) {
    t.add(command(
        "org_get_library", Mode::Task,
        "The signed-in user's package library within one organisation: the organisation's purchases, the "
        "packages published by the organisation's creator, the copies assigned to the user, and default packages.",
        [](Context& ctx, const S& slug) { return org_get_library(client_of(ctx), slug); }, arg<S>("slug")));
    t.add(command(
        "list_storage", Mode::Task,
        "The storage entries of the active creator: of an organisation's creator when \"organization\" is given, "
        "of the user's personal creator otherwise; S3-compatible and SideFX entries both appear, told apart by "
        "their \"type\".",
        [](Context& ctx, const std::optional<S>& organization) {
            // An empty optional is passed on as it is; the choice of the personal creator is left
            // to list_storage.
            return authoring::list_storage(client_of(ctx), organization);
        },
        arg<std::optional<S>>("organization")));
    t.add(command(
        "upload_to_storage", Mode::Task,
        "Uploads a packed archive through a presigned PUT URL issued by the web service: the body goes straight "
        "to the storage provider, and the issued \"requiredHeaders\" are sent back unchanged so that the "
        "signature matches; works for any S3-compatible storage entry. Progress goes out as "
        "\"upload-progress-event\".",
        [](Context& ctx, const S& storage_id, const S& archive_path, const S& filename) {
            // Events are looked up with try_get, which may give null; the upload then runs the
            // same way without progress events. The reply to the command itself comes after the
            // PUT has ended.
            return upload_to_storage(ctx.state->try_get<foundation::events::AppEvents>(), client_of(ctx), storage_id,
                                     archive_path, filename);
        },
        arg<S>("storage_id"), arg<S>("archive_path"), arg<S>("filename")));
}

}  // namespace

// Single entry point of the groups above, called once from register_authoring_commands.
void add_publish_rows(table::CommandTable& t) {
    add_catalogue_rows(t);
    add_version_rows(t);
    add_storage_rows(t);
}

}  // namespace vo::commands::authoring
