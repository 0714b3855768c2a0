/*
 * Fills the command table with the project image uploads and downloads and the cropper window's
 * commands. A handler takes what it needs from the call's context and hands the work to a function
 * from images.hpp or cropper.hpp, so no image logic lives here. Opening the cropper and reading a
 * local image use the same AuthorizedImagePaths from the app state, which is how a file the
 * cropper was opened with becomes readable to its page.
 */
#include "commands/images/register.hpp"

#include "commands/images/cropper.hpp"
#include "commands/images/images.hpp"

namespace vo::commands::images {

namespace {

using table::command;
using table::Context;
using table::Mode;

const api::ApiClient& client_of(const Context& ctx) { return ctx.state->get<api::ApiClient>(); }

// Banner and splash share this code and differ only in kind, names and texts. The handlers capture
// the kind by value because they run after this call has returned.
void add_upload_rows(table::CommandTable& t, ImageKind kind, std::string_view path_name, std::string_view bytes_name,
                     std::string_view path_docs, std::string_view bytes_docs) {
    t.add(command(
        path_name, Mode::Task, path_docs,
        [kind](Context& ctx, const std::string& file_path) {
            return upload_image_from_path(file_path, kind, client_of(ctx));
        },
        table::arg<std::string>("file_path")));
    // The descriptors follow the handler's parameters after the context in order and type. Both
    // are strings here, so swapping them would still compile.
    t.add(command(
        bytes_name, Mode::Task, bytes_docs,
        [kind](Context& ctx, const std::string& file_name, const std::string& base64_bytes) {
            return upload_image_from_base64(file_name, base64_bytes, kind, client_of(ctx));
        },
        table::arg<std::string>("file_name"), table::arg<std::string>("base64_bytes")));
}

}  // namespace

void register_images_commands(table::CommandTable& t) {
    add_upload_rows(t, ImageKind::Banner, "project_upload_banner", "project_upload_banner_bytes",
                    "Uploads a banner image from a file on disk, scaled down to 800 x 500 when larger. Returns "
                    "the image's public URL.",
                    "Uploads a banner image from Base64 bytes (the cropper's result). Returns the public URL.");
    add_upload_rows(t, ImageKind::Splash, "project_upload_splash", "project_upload_splash_bytes",
                    "Uploads a splash image from a file on disk, scaled down to 1280 x 720 when larger. Returns "
                    "the image's public URL.",
                    "Uploads a splash image from Base64 bytes (the cropper's result). Returns the public URL.");
    // The download needs the API's base address alone, so the client itself is not passed on.
    t.add(command(
        "get_banner_download_url", Mode::Task, "Downloads a banner image, or takes it from the cache, as a data URL.",
        [](Context& ctx, const std::string& banner_url) {
            return download_image_as_data_url(banner_url, ImageKind::Banner, client_of(ctx).base_url());
        },
        table::arg<std::string>("banner_url")));
    t.add(command(
        "get_splash_download_url", Mode::Task, "Downloads a splash image, or takes it from the cache, as a data URL.",
        [](Context& ctx, const std::string& splash_url) {
            return download_image_as_data_url(splash_url, ImageKind::Splash, client_of(ctx).base_url());
        },
        table::arg<std::string>("splash_url")));
    // The path is whatever the page sends. The authorized set passed beside it is what limits the
    // read to files the cropper was given.
    t.add(command(
        "read_image_as_data_url", Mode::Task,
        "Reads a local image file that the cropper was opened with and returns it as a data URL.",
        [](Context& ctx, const std::string& file_path) {
            return read_image_as_data_url(file_path, ctx.state->get<AuthorizedImagePaths>());
        },
        table::arg<std::string>("file_path")));
    t.add(command(
        "cropper_open", Mode::Task,
        "Shows the cropper window for an image file, which it may then read, and tells it the aspect ratio.",
        [](Context& ctx, const std::string& request_id, const std::string& file_path, const std::string& file_name,
           double aspect) {
            // The four arguments go into the event in the order of its fields, since the braces
            // match them by position.
            return cropper_open(ctx.app, ctx.state->get<AuthorizedImagePaths>(),
                                CropperOpenEvent{request_id, file_path, file_name, aspect});
        },
        table::arg<std::string>("request_id"), table::arg<std::string>("file_path"),
        table::arg<std::string>("file_name"), table::arg<double>("aspect")));
    t.add(command("cropper_close", Mode::Task, "Hides the cropper window.",
                  [](Context& ctx) { cropper_close(ctx.app); }));
}

}  // namespace vo::commands::images
