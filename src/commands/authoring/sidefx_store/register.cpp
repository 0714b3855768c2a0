/*
 * Adds one command to the table, run as a task, that uploads an archive to SideFX's store. On each
 * call the handler takes the API client from the command's state, pairs its HTTP client with the
 * site address, and passes both on with a callback that turns byte counts into events.
 */
#include "commands/authoring/sidefx_store/register.hpp"

#include "api/client.hpp"
#include "commands/authoring/publish_records.hpp"
#include "commands/authoring/sidefx_store/upload.hpp"
#include "foundation/events.hpp"

namespace vo::commands::authoring::sidefx_store {

void register_sidefx_store_commands(table::CommandTable& t) {
    using table::arg;
    using table::Context;
    t.add(table::command(
        "upload_to_sidefx_storage", table::Mode::Task,
        "Repacks a package archive and uploads it to SideFX's package store; progress goes out as "
        "\"upload-progress-event\".",
        [](Context& ctx, std::string storage_id, std::string archive_path, std::string package_name) {
            const auto& api = ctx.state->get<api::ApiClient>();
            // May be null: the upload then runs all the same and its progress is not reported.
            const auto* events = ctx.state->try_get<foundation::events::AppEvents>();
            const StoreClient store{api.http(), site_address()};
            auto progress = [events](std::uint64_t sent, std::uint64_t total) {
                if (events)
                    foundation::events::emit_event(*events, foundation::events::UploadProgressEvent{sent, total});
            };
            return upload_to_sidefx_storage(
                api, store, {std::move(storage_id), std::move(archive_path), std::move(package_name)}, progress);
        },
        arg<std::string>("storage_id"), arg<std::string>("archive_path"), arg<std::string>("package_name")));
}

}  // namespace vo::commands::authoring::sidefx_store
