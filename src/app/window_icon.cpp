#include "app/window_icon.hpp"

#include "app/app_icon.hpp"
#include "foundation/log/log.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace vo::app {

namespace log = vo::foundation::log;

namespace {

GdkPixbuf* decode_source() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    GError* error = nullptr;
    const bool ok = gdk_pixbuf_loader_write(loader, kAppIconPng.data(), kAppIconPng.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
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
        GdkPixbuf* scaled = size == gdk_pixbuf_get_width(source)
                                ? GDK_PIXBUF(g_object_ref(source))
                                : gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
        if (scaled != nullptr) icons = g_list_append(icons, scaled);
    }
    g_object_unref(source);
    return icons;
}

}  // namespace

void* window_icon_list() {
    static GList* const icons = build_list();
    return icons;
}

}  // namespace vo::app
