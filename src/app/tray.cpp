/*
 * Builds the tray menu as plain MenuItem data, turns it into GTK widgets under an AppIndicator,
 * and acts on clicks. Data runs from the database through recent_projects() and menu_for() to
 * TrayIcon::set_menu(). A click comes back as an id string, which handle_menu_event() compares
 * with the ids menu_for() gave out, so the two must change together. Impl also tracks whether a
 * host shows the icon, and GLib holds plain pointers to it that the TrayIcon destructor must
 * detach first.
 */
#include "app/tray.hpp"

#include "api/credentials.hpp"
#include "app/opener.hpp"
#include "app/shell.hpp"
#include "app/tray_icon.hpp"
#include "db/errors.hpp"
#include "foundation/build_info.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/task_runtime.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>

namespace vo::app::tray {

namespace log = vo::foundation::log;
constexpr std::string_view kTarget = "vostrelle_desktop_lib::tray";
constexpr std::string_view kOpenerFailed = "the opener could not be started";

db::DbResult<std::vector<RecentProject>> recent_projects(db::Connection& conn,
                                                         const std::optional<std::string>& user_id, std::size_t limit) {
    // ORDER BY and LIMIT cover the whole union: with a limit of 5, four personal and three shared
    // projects compete for the same five rows. IS, unlike =, also matches NULL, which is how
    // projects without an owner are found. UNION ALL removes no duplicates, so a project present
    // in both tables can appear twice.
    auto stmt = conn.prepare(
        "SELECT id, name, last_used FROM projects WHERE user_id IS ?2 UNION ALL SELECT id, name, last_used FROM "
        "shared_project_cache WHERE last_used IS NOT NULL ORDER BY last_used DESC LIMIT ?1");
    if (!stmt) return std::unexpected(db::sql_error("Failed to prepare recent projects query", stmt.error()));
    if (auto bound = stmt->bind_all(static_cast<std::int64_t>(limit), user_id); !bound)
        return std::unexpected(db::sql_error("Failed to query recent projects", bound.error()));
    std::vector<RecentProject> rows;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(db::sql_error("Failed to query recent projects", more.error()));
        if (!*more) break;
        auto id = stmt->text(0);
        if (!id) return std::unexpected(db::sql_error("Failed to map recent project", id.error()));
        auto name = stmt->text(1);
        if (!name) return std::unexpected(db::sql_error("Failed to map recent project", name.error()));
        rows.push_back({std::move(*id), std::move(*name)});
    }
    return rows;
}

// Project "42" becomes "launch_proj_42"; the prefix keeps a project whose id is, say, "quit" apart
// from the fixed Quit entry. Entries keep the order given, with no sorting or limit here.
std::vector<MenuItem> menu_for(const std::vector<RecentProject>& recent) {
    MenuItem projects{"recent_projects", "Recent Projects", true, {}};
    for (const auto& p : recent) projects.children.push_back({std::string(kLaunchPrefix) + p.id, p.name, true, {}});
    // The placeholder gives the submenu a child; without one, build() would make the entry a plain
    // clickable item.
    if (recent.empty()) projects.children.push_back({"no_projects", "No projects yet", false, {}});
    const MenuItem separator{};
    return {
        {"show", "Show Vostrelle", true, {}},
        separator,
        std::move(projects),
        separator,
        {"check_updates", "Check for Updates", true, {}},
        {"changelog", "What's New", true, {}},
        {"docs", "Documentation", true, {}},
        {"logs", "Logs", true, {}},
        separator,
        {"about", fmt::format("About Vostrelle v{}", foundation::build_info::version()), false, {}},
        {"restart", "Restart", true, {}},
        {"quit", "Quit", true, {}},
    };
}

// Each stage runs only if the one before it succeeded, and a failure leaves recent empty, so a
// menu comes back either way.
std::vector<MenuItem> build_tray_menu() {
    const auto user = api::current_user_id();
    std::vector<RecentProject> recent;
    // An unreadable sign-in shows no one's projects, rather than those of no owner.
    if (!user) {
        log::warn(kTarget, "Tray menu: failed to read the sign-in: {}", user.error().message);
    } else if (auto conn = db::open_connection(); !conn) {
        log::warn(kTarget, "Tray menu: failed to open database: {}", conn.error().message);
    } else if (auto rows = recent_projects(*conn, *user); !rows) {
        log::warn(kTarget, "Tray menu: failed to load recent projects: {}", rows.error().message);
    } else {
        recent = std::move(*rows);
    }
    std::string ids;
    for (const auto& p : recent) ids += (ids.empty() ? "" : ", ") + p.id;
    log::debug(kTarget, "Tray menu built with {} recent project(s): [{}]", recent.size(), ids);
    return menu_for(recent);
}

std::string docs_url() { return "https://docs.vostrelle.com"; }

void handle_menu_event(const MenuActions& actions, std::string_view item_id) {
    if (item_id.starts_with(kLaunchPrefix)) {
        // Copied out, because item_id is only a view and the job may run after this call has
        // returned; launch is copied into the job for the same reason. For "launch_proj_42" the id
        // is "42".
        std::string id(item_id.substr(kLaunchPrefix.size()));
        // A launch waits on the launch gate and may run a dev build first:
        // blocking work, as the UI's own launch call is.
        foundation::Task job = [launch = actions.launch, id = std::move(id)] {
            auto launched = launch ? launch(id) : std::unexpected(std::string("launching is not available"));
            if (!launched) log::error(kTarget, "Tray launch project {}: {}", id, launched.error());
        };
        foundation::Runtime::global().post_blocking(actions.tasks ? actions.tasks->counted(std::move(job))
                                                                  : std::move(job));
        return;
    }
    if (item_id == "show" || item_id == "about") {
        if (actions.shell) actions.shell->bring_to_front();
    } else if (item_id == "logs") {
        if (actions.shell) actions.shell->show_window("logs");
    } else if (item_id == "docs") {
        if (!open_in_browser(docs_url())) log::error(kTarget, "Failed to open docs URL: {}", kOpenerFailed);
    } else if (item_id == "changelog") {
        if (!open_in_browser(docs_url() + "/changelog"))
            log::error(kTarget, "Failed to open changelog URL: {}", kOpenerFailed);
    } else if (item_id == "check_updates") {
        // The result is discarded, and without an event channel the click has no effect, unlike
        // restart below, which has a fallback.
        if (actions.events != nullptr) (void)actions.events->sink().deliver("check-for-updates-event", "null");
    } else if (item_id == "restart") {
        log::info(kTarget, "Tray restart requested");
        // The UI's restart installs a staged update first; a bare process
        // restart would drop it, so the process restarts only when no page
        // takes the event.
        auto restart_if_untold = [restart = actions.restart_process](std::expected<void, std::string> sent) {
            if (sent) return;
            log::warn(kTarget, "Restart event emit failed ({}); restarting directly", sent.error());
            if (restart) restart();
        };
        // Both branches end in the same callback, so with no event channel the direct restart
        // happens at once. The callback holds its own copy of restart_process and does not need
        // actions to exist when the report comes.
        if (actions.events != nullptr)
            actions.events->sink().deliver_reported("restart-requested-event", "null", std::move(restart_if_untold));
        else restart_if_untold(std::unexpected(std::string("no event channel")));
    } else if (item_id == "quit") {
        if (actions.shell) actions.shell->quit(0);
    } else {
        log::debug(kTarget, "Unhandled tray menu event: {}", item_id);
    }
}

struct TrayIcon::Impl {
    AppIndicator* indicator = nullptr;
    std::function<void(std::string_view)> on_click;
    GtkWidget* menu = nullptr;
    guint host_watch = 0;
    // A StatusNotifier watcher on the session bus, or the indicator's own
    // fallback icon docked in an XEmbed tray (i3bar, older panels): either
    // shows the icon, and with it the menu that brings the window back.
    std::atomic<bool> watcher_present{false};
    std::atomic<bool> docked{false};
    GtkStatusIcon* fallback_icon = nullptr;
    gulong embedded_handler = 0;

    static void host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->watcher_present = true;
        log::info(kTarget, "Tray host found on the session bus");
    }
    // GLib also calls this when the name has no owner as the watch starts, so the old value tells
    // a host that left from one that was never there.
    static void host_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->watcher_present.exchange(false)) log::info(kTarget, "Tray host left the session bus");
        else log::info(kTarget, "No tray host on the session bus");
    }

    // Runs as the signal handler and is also called directly by watch_fallback(). exchange()
    // stores the new state and yields the old one; when they are equal it returns, so only real
    // changes are logged.
    static void embedded_changed(GObject* icon, GParamSpec*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        gboolean embedded = FALSE;
        g_object_get(icon, "embedded", &embedded, nullptr);
        if (self->docked.exchange(embedded != FALSE) == (embedded != FALSE)) return;
        if (embedded) log::info(kTarget, "Tray icon docked in an XEmbed system tray");
        else log::info(kTarget, "Tray icon left the XEmbed system tray");
    }

    // Follows the fallback icon the indicator makes where no watcher is, and
    // lets go of it when the indicator drops it for a watcher that came.
    void watch_fallback(GtkStatusIcon* icon) {
        // Dropping the previous icon first keeps to one followed icon and one connected handler; a
        // null icon just ends the following.
        forget_fallback();
        if (icon == nullptr) return;
        fallback_icon = static_cast<GtkStatusIcon*>(g_object_ref(icon));
        embedded_handler = g_signal_connect(icon, "notify::embedded", G_CALLBACK(embedded_changed), this);
        // notify::embedded reports later changes only, so an icon that is already docked has to be
        // read once here.
        embedded_changed(G_OBJECT(icon), nullptr, this);
    }
    void forget_fallback() {
        if (fallback_icon == nullptr) return;
        // The handler goes while the icon is still referenced, so it cannot run later with a dead
        // Impl. Clearing fallback_icon below makes a repeated call return at once.
        g_signal_handler_disconnect(fallback_icon, embedded_handler);
        g_object_unref(fallback_icon);
        fallback_icon = nullptr;
        embedded_handler = 0;
        // No signal will report a change any more; without this reset host_present() could stay
        // true for an icon no longer followed.
        if (docked.exchange(false)) log::info(kTarget, "Tray icon left the XEmbed system tray");
    }

    // The id text belongs to the menu item, so the view passed to on_click is valid only as long
    // as the item is; a callback that keeps it must copy it.
    static void activated(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vo-item-id"));
        if (id != nullptr && self->on_click) self->on_click(id);
    }

    // Calls itself for submenus, so the MenuItem tree becomes a widget tree of the same shape.
    // Entries that are neither separators nor submenus report through activated(), which reads the
    // id attached to the widget.
    GtkWidget* build(const std::vector<MenuItem>& items) {
        GtkWidget* built = gtk_menu_new();
        for (const auto& item : items) {
            GtkWidget* w =
                item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
            if (!item.separator()) {
                // Labels are shown as stored: no mnemonic underscores.
                gtk_menu_item_set_use_underline(GTK_MENU_ITEM(w), FALSE);
                gtk_widget_set_sensitive(w, item.enabled ? TRUE : FALSE);
                g_object_set_data_full(G_OBJECT(w), "vo-item-id", g_strdup(item.id.c_str()), g_free);
                if (!item.children.empty()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(item.children));
                else g_signal_connect(w, "activate", G_CALLBACK(activated), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(built), w);
        }
        gtk_widget_show_all(built);
        return built;
    }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The bus watch and the icon signal both carry the Impl pointer, so they are ended first. The
// object data is cleared before the unref: if the indicator drops its fallback icon while being
// disposed of, or lives on through another reference, the class hooks then find null rather than a
// dead Impl.
TrayIcon::~TrayIcon() {
    if (impl_->host_watch != 0) g_bus_unwatch_name(impl_->host_watch);
    impl_->forget_fallback();
    if (impl_->indicator) {
        g_object_set_data(G_OBJECT(impl_->indicator), "vo-tray-impl", nullptr);
        g_object_unref(impl_->indicator);
    }
}

// After create() the watcher flag stays false until the main loop delivers the watch's first
// callback, so an early call can return false although a watcher is running.
bool TrayIcon::host_present() const { return impl_->watcher_present.load() || impl_->docked.load(); }

namespace {

// The indicator's own fallback and unfallback, wrapped once so the icon it
// makes (a GtkStatusIcon, docked through XEmbed) is followed; the library
// offers no other way to reach it.
GtkStatusIcon* (*indicator_fallback)(AppIndicator*) = nullptr;
void (*indicator_unfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;

// Null for an indicator that carries no Impl. The hooks sit on the class and so run for every
// indicator in the process, which is why both of them check.
TrayIcon::Impl* impl_of(AppIndicator* indicator) {
    return static_cast<TrayIcon::Impl*>(g_object_get_data(G_OBJECT(indicator), "vo-tray-impl"));
}

GtkStatusIcon* followed_fallback(AppIndicator* indicator) {
    GtkStatusIcon* icon = indicator_fallback != nullptr ? indicator_fallback(indicator) : nullptr;
    if (auto* impl = impl_of(indicator)) impl->watch_fallback(icon);
    return icon;
}

// Impl lets go of the icon before the library's function gets it, the reverse of the order in
// followed_fallback().
void followed_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    if (auto* impl = impl_of(indicator)) impl->forget_fallback();
    if (indicator_unfallback != nullptr) indicator_unfallback(indicator, icon);
}

void follow_fallback_icons() {
    // The static initialiser runs once in the process, however many icons are created. A second
    // wrapping would save followed_fallback as the original, and it would then call itself without
    // end.
    static const bool wrapped = [] {
        auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        indicator_fallback = klass->fallback;
        indicator_unfallback = klass->unfallback;
        klass->fallback = followed_fallback;
        klass->unfallback = followed_unfallback;
        return true;
    }();
    (void)wrapped;
}

// The icon goes to the indicator host as a file; a decodable image is checked
// first so a broken build fails start-up rather than showing nothing.
std::expected<std::filesystem::path, std::string> write_icon() {
    GInputStream* in =
        g_memory_input_stream_new_from_data(kIconPng.data(), static_cast<gssize>(kIconPng.size()), nullptr);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, &error);
    g_object_unref(in);
    if (pixbuf == nullptr) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected("Failed to decode tray icon: " + message);
    }
    // Decoding was only the test; the file gets the PNG bytes as they are, not the pixbuf.
    g_object_unref(pixbuf);
    auto home = foundation::paths::vostrelle_dir();
    if (!home) return std::unexpected(home.error().message());
    const auto path = *home / "tray-icon.png";
    const std::string bytes(reinterpret_cast<const char*>(kIconPng.data()), kIconPng.size());
    if (auto written = foundation::paths::write_atomic(path, bytes); !written)
        return std::unexpected(written.error().message());
    return path;
}

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(const std::vector<MenuItem>& menu,
                                                                       std::function<void(std::string_view)> on_click) {
    auto icon = write_icon();
    if (!icon) return std::unexpected(icon.error());
    // Hooked before the indicator exists, so that its first fallback already goes through
    // followed_fallback().
    follow_fallback_icons();
    auto impl = std::make_unique<Impl>();
    impl->on_click = std::move(on_click);
    impl->indicator =
        app_indicator_new("vostrelle-desktop", icon->string().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (impl->indicator == nullptr) return std::unexpected(std::string("Failed to create the tray icon"));
    // Set straight after creation, so that the hooks find Impl when a fallback icon is made later.
    g_object_set_data(G_OBJECT(impl->indicator), "vo-tray-impl", impl.get());
    app_indicator_set_title(impl->indicator, std::string(kTooltip).c_str());
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The indicator registers with this watcher; without one nothing shows it.
    impl->host_watch =
        g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                         Impl::host_appeared, Impl::host_vanished, impl.get(), nullptr);
    // Moving the unique_ptr does not move Impl itself, so the pointers given out above stay valid.
    // From here on the TrayIcon destructor undoes the registrations.
    std::unique_ptr<TrayIcon> tray(new TrayIcon(std::move(impl)));
    tray->set_menu(menu);
    return tray;
}

void TrayIcon::set_menu(const std::vector<MenuItem>& menu) {
    // The indicator holds its own reference to the menu it shows; the old
    // menu goes with it.
    impl_->menu = impl_->build(menu);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
}

// Success means that the new menu was handed over to the main thread, not that it is shown: an
// icon missing by then is skipped without an error. The closure shares ownership of state, which
// keeps the mutex alive until it has run.
std::expected<void, std::string> rebuild_tray_menu(const std::shared_ptr<TrayState>& state) {
    if (!state) return std::unexpected(std::string("Tray lock: no tray icon"));
    // Built before the lock is taken; of two concurrent rebuilds the one set
    // last stays.
    run_on_main([state, menu = build_tray_menu()] {
        std::lock_guard lock(state->mutex);
        if (state->icon) state->icon->set_menu(menu);
    });
    return {};
}

}  // namespace vo::app::tray
