#pragma once
// The tray icon and its menu: show the window, launch one of the five most
// recently used projects, ask the UI to check for updates or restart, open
// the documentation, quit. The menu is rebuilt whole from the database each
// time the recent projects may have changed.

#include "db/db.hpp"
#include "foundation/events.hpp"
#include "foundation/process/task_runtime.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::app {
class Shell;
}

namespace vo::app::tray {

inline constexpr std::string_view kTooltip = "Vostrelle Desktop";
inline constexpr std::string_view kLaunchPrefix = "launch_proj_";
inline constexpr std::size_t kRecentProjectLimit = 5;

struct RecentProject {
    std::string id;
    std::string name;
    friend bool operator==(const RecentProject&, const RecentProject&) = default;
};

// The signed-in user's personal projects (or, signed out, those without an
// owner) and the team projects launched on this machine, newest use first.
// Any failure gives no rows at all.
[[nodiscard]] db::DbResult<std::vector<RecentProject>> recent_projects(db::Connection& conn,
                                                                       const std::optional<std::string>& user_id,
                                                                       std::size_t limit = kRecentProjectLimit);

// One menu entry: a separator has an empty id and label; a submenu has children.
struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    std::vector<MenuItem> children;
    [[nodiscard]] bool separator() const { return id.empty() && label.empty(); }
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// The whole menu for these recent projects, top to bottom.
[[nodiscard]] std::vector<MenuItem> menu_for(const std::vector<RecentProject>& recent);

// The menu as the database has it now; a database that cannot be opened or
// read gives one warning and the "No projects yet" submenu.
[[nodiscard]] std::vector<MenuItem> build_tray_menu();

// What clicking an item does; launching a project runs on a worker.
struct MenuActions {
    Shell* shell = nullptr;
    const foundation::events::AppEvents* events = nullptr;
    // Launches a project by id with developer overrides on; its error is logged.
    std::function<std::expected<void, std::string>(const std::string& project_id)> launch;
    // Ends the process and starts it again.
    std::function<void()> restart_process;
    // Counts the launches under way, so that quitting waits for them; optional.
    const foundation::TaskCount* tasks = nullptr;
};
void handle_menu_event(const MenuActions& actions, std::string_view item_id);

// The documentation site's home page; the changelog is its "/changelog" page.
[[nodiscard]] std::string docs_url();

// The application's one tray icon (main thread). A missing tray host is not
// an error: the icon simply is not shown.
class TrayIcon {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<TrayIcon>, std::string> create(
        const std::vector<MenuItem>& menu, std::function<void(std::string_view item_id)> on_click);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Replaces the menu (main thread).
    void set_menu(const std::vector<MenuItem>& menu);

    // Whether a tray host is there to show the icon now: a StatusNotifier
    // watcher on the session bus, or an XEmbed system tray that docked the
    // fallback icon; followed as hosts come and go.
    [[nodiscard]] bool host_present() const;

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Managed state: the icon behind a mutex, so the menu can be replaced from
// any thread.
struct TrayState {
    std::mutex mutex;
    std::unique_ptr<TrayIcon> icon;
};

// Builds a new menu from the database and sets it on the icon; callable from
// any thread (the menu is built first, the icon changed on the main thread).
[[nodiscard]] std::expected<void, std::string> rebuild_tray_menu(const std::shared_ptr<TrayState>& state);

}  // namespace vo::app::tray
