/*
 * Turns the embedded PNG into a list of pixbufs, one per configured side length, and hands that
 * list to two users. The window side builds it on first use and holds it for the life of the
 * process. The theme side builds a list of its own, encodes each image back to PNG, replaces the
 * files and frees the list. Each list element owns one reference, so a list can be released with
 * g_object_unref alone.
 */
#include "app/window_icon.hpp"

#include "app/app_icon.hpp"
#include "foundation/io/atomic_file.hpp"
#include "foundation/log/log.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string_view>

namespace vo::app {

namespace log = vo::foundation::log;

namespace {

// The caller owns one reference to the result; null means the data did not decode.
GdkPixbuf* decode_source() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    GError* error = nullptr;
    // Closing tells the loader that the data is complete, so a truncated image fails there; the
    // pixbuf is asked for only after both calls succeed.
    const bool ok = gdk_pixbuf_loader_write(loader, kAppIconPng.data(), kAppIconPng.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf it returns, so without this extra reference the image would go
    // away with the loader below.
    if (image != nullptr) g_object_ref(image);
    if (error != nullptr) {
        log::warn("vostrelle_desktop_lib", "Failed to decode the window icon: {}", error->message);
        g_error_free(error);
    }
    g_object_unref(loader);
    return image;
}

GList* build_list() {
    GdkPixbuf* source = decode_source();
    if (source == nullptr) return nullptr;
    GList* icons = nullptr;
    for (const int size : kWindowIconSizes) {
        // A source 256 pixels wide is shared for the 256 entry and scaled for the others. Sharing
        // takes a new reference, as the source's own is dropped after the loop.
        GdkPixbuf* scaled = size == gdk_pixbuf_get_width(source)
                                ? GDK_PIXBUF(g_object_ref(source))
                                : gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
        if (scaled != nullptr) icons = g_list_append(icons, scaled);
    }
    g_object_unref(source);
    return icons;
}

// Encoded in memory and replaced through the atomic writer: the icon folder
// is the user's, so what stands at the name (a link, a FIFO) is replaced,
// never written through or waited on, no name but the writer's own
// temporary is created or removed beside it, and an icon already there keeps
// its owner's bits.
std::expected<void, std::string> save_png(GdkPixbuf* image, const std::filesystem::path& file) {
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", &error, nullptr)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        g_free(buffer);
        return std::unexpected(fmt::format("encode {}: {}", file.string(), message));
    }
    // The view borrows the encoder's buffer, which therefore must not be freed until the
    // replacement has finished.
    const std::string_view bytes(buffer, size);
    auto written = foundation::atomic_file::replace_file(
        file, bytes, {.existing = foundation::atomic_file::ExistingTarget::KeepItsOwnershipAndMode});
    g_free(buffer);
    if (!written) return std::unexpected(written.error().message());
    return {};
}

}  // namespace

std::expected<void, std::string> write_icon_theme(const std::filesystem::path& theme) {
    GList* icons = build_list();
    if (icons == nullptr) return std::unexpected(std::string("the icon could not be decoded"));
    std::expected<void, std::string> result;
    // The first failure ends the loop; the sizes written before it stay in place.
    for (GList* it = icons; it != nullptr && result; it = it->next) {
        auto* image = static_cast<GdkPixbuf*>(it->data);
        const int size = gdk_pixbuf_get_width(image);
        result = save_png(image, theme / fmt::format("{0}x{0}", size) / "apps" / "vostrelle-desktop.png");
    }
    g_list_free_full(icons, g_object_unref);
    return result;
}

void* window_icon_list() {
    // A failed build is kept as well: null is then returned on later calls without another
    // attempt. The list stays owned here, so callers must not free it.
    static GList* const icons = build_list();
    return icons;
}

}  // namespace vo::app
