/*
 * Connects command names to the SideFX routines, in one set of rows for the UI and another for the
 * remote API. A handler takes its arguments in the order of the descriptors listed after it,
 * fetches the services it needs from the context and hands over to a routine that does the work.
 * Registration itself needs just the table, since the services are looked up when a command runs.
 * Installing debug symbols is offered in both sets, but the UI row waits for the outcome while the
 * remote row starts a job to be polled.
 */
#include "commands/sidefx/register.hpp"

#include "api/client.hpp"
#include "commands/sidefx/download.hpp"
#include "commands/sidefx/install.hpp"
#include "commands/sidefx/launcher.hpp"
#include "commands/sidefx/symbols.hpp"
#include "commands/sidefx/symbols_jobs.hpp"
#include "commands/sidefx/ui_records.hpp"

namespace vo::commands::sidefx {

namespace {

using table::arg;
using table::command;
using table::Context;
using table::Mode;
using table::optional;
using table::remote_row;
using table::required;
using OptText = std::optional<std::string>;

// These two helpers return references into the application state, so both services must be present
// in it by the time a handler that uses them runs.
const api::ApiClient& api_of(const Context& ctx) { return ctx.state->get<api::ApiClient>(); }
SideFxDownloadManager& downloads_of(const Context& ctx) { return ctx.state->get<SideFxDownloadManager>(); }

void add_ipc_rows(table::CommandTable& t) {
    // The descriptors at the end of a row line up by position with the handler's parameters after
    // the context. Adding or moving one means changing the other; two swapped strings of the same
    // type would still compile.
    t.add(command(
        "sidefx_list_builds", Mode::Task,
        "Lists the Houdini builds that SideFX offers, through the product's web service.",
        [](Context& ctx, OptText version, std::optional<bool> only_production, OptText organization) {
            // The filters stay optional all the way through, so the listing routine can tell an
            // absent value from a given one.
            return sidefx_list_builds(api_of(ctx), version, only_production, organization);
        },
        arg<OptText>("version"), arg<std::optional<bool>>("only_production"), arg<OptText>("organization")));
    t.add(command(
        "sidefx_download_build", Mode::Task,
        "Downloads a Houdini build's installer (reusing a cached one whose MD5 matches) and returns its path; "
        "progress goes out as \"side-fx-progress-event\".",
        [](Context& ctx, std::string product, std::string version, std::string build, OptText platform,
           OptText organization) {
            // An absent platform falls back to this host's id. A platform that is given, even as
            // an empty string, is passed on as it is.
            BuildRequest request{std::move(product), std::move(version), std::move(build),
                                 platform.value_or(std::string(platform_id())), std::move(organization)};
            return sidefx_download_build(ctx, api_of(ctx), downloads_of(ctx), std::move(request));
        },
        arg<std::string>("product"), arg<std::string>("version"), arg<std::string>("build"), arg<OptText>("platform"),
        arg<OptText>("organization")));
    t.add(command(
        "sidefx_cancel_download", Mode::Task, "Cancels a running download.",
        [](Context& ctx, std::string download_id) { sidefx_cancel_download(downloads_of(ctx), download_id); },
        arg<std::string>("download_id")));
    t.add(command(
        "sidefx_install_build", Mode::Task,
        "Installs a downloaded build from its installer; \"acceptEula\" carries the user's acceptance of the "
        "installer's end-user agreement.",
        [](Context& ctx, std::string download_id, std::string installer_path, bool accept_eula, std::string version,
           std::string build_number) {
            // The acceptance flag is handed on unjudged: this row does not refuse a false value
            // itself, so the decision rests with the install routine.
            return sidefx_install_build(ctx, {std::move(download_id), std::move(installer_path), accept_eula,
                                              std::move(version), std::move(build_number)});
        },
        arg<std::string>("download_id"), arg<std::string>("installer_path"), arg<bool>("accept_eula"),
        arg<std::string>("version"), arg<std::string>("build_number")));
    t.add(command("sidefx_has_launcher_cli", Mode::Task,
                  "Whether the SideFX Launcher's command-line installer is present.",
                  [](Context&) { return sidefx_has_launcher_cli(); }));
    t.add(command(
        "sidefx_install_via_launcher", Mode::Task,
        "Installs a build through the SideFX Launcher's command-line installer.",
        [](Context& ctx, std::string download_id, std::string version, std::string build_number) {
            // Version and build travel separately and are joined by the routine, which rejects the
            // call if either is empty.
            return sidefx_install_via_launcher(ctx, download_id, version, build_number);
        },
        arg<std::string>("download_id"), arg<std::string>("version"), arg<std::string>("build_number")));
    t.add(command("sidefx_get_platform_id", Mode::Task,
                  "SideFX's platform id for this host, so the UI offers the debug-symbol install only where it "
                  "applies.",
                  [](Context&) { return sidefx_get_platform_id(); }));
    t.add(command(
        "sidefx_install_symbols", Mode::Task,
        "Installs the debug symbols of an installed Houdini build: downloads the build's symbol archive and "
        "extracts it into the installation found for \"version\" and \"buildNumber\".",
        [](Context& ctx, std::string version, std::string build_number, OptText organization) {
            // Returns when the download and extraction have ended, with their result. It uses the
            // same download manager as the download and cancel rows.
            return sidefx_install_symbols(ctx, api_of(ctx), downloads_of(ctx),
                                          {std::move(version), std::move(build_number), std::move(organization)});
        },
        arg<std::string>("version"), arg<std::string>("build_number"), arg<OptText>("organization")));
}

void add_remote_rows(table::CommandTable& t) {
    using Ctx = const Context&;
    // Carries the same name as a UI row but goes in through add_remote and answers differently:
    // the caller gets a job to follow, not the outcome. The description tells callers which row to
    // poll, so renaming the status row means changing this text too.
    t.add_remote(remote_row(
        "sidefx_install_symbols",
        "Start installing SideFX debug symbols (Windows PDBs) into an already-installed Houdini build. version is "
        "the series ('21.0'), build_number the build ('440') — together they must match an install from "
        "discover_houdini_installations. The archive is multi-GB, so this returns immediately with { job_id, "
        "status: 'running' }; poll sidefx_install_symbols_status until 'complete' or 'failed'. On success the "
        "install's symbols_present flips to true. Errors on non-Windows platforms (no PDB archive exists).",
        [](Ctx ctx, std::string version, std::string build_number, OptText organization) {
            return start_symbols_job(ctx, version, build_number, organization);
        },
        required("version", "string"), required("build_number", "string"), optional("organization", "string")));
    // The other half of the pair: the job_id returned by the start row is the sole argument, and
    // the context is not needed to answer.
    t.add_remote(remote_row(
        "sidefx_install_symbols_status",
        "Poll a debug-symbols install started by sidefx_install_symbols: returns { job_id, status: "
        "'running'|'complete'|'failed', error? }.",
        [](Ctx, std::string job_id) { return symbols_job_status(job_id); }, required("job_id", "string")));
}

}  // namespace

// Adds both sets to the same table. A new row belongs in the helper for the callers that should
// see it; adding it to one does not expose it to the other.
void register_sidefx_commands(table::CommandTable& t) {
    add_ipc_rows(t);
    add_remote_rows(t);
}

}  // namespace vo::commands::sidefx
