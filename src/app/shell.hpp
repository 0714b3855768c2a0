#pragma once
// The desktop shell: the three GTK windows with their WebKitGTK webviews, the
// voapp:// scheme serving the embedded UI, the page <-> backend bridge and
// event delivery. Every method runs on the GTK main thread unless it says so.

#include "app/acl/grants.hpp"
#include "ipc/command.hpp"
#include "ipc/dispatch.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vo::foundation::json {
class Value;
}

namespace vo::app {

inline constexpr std::string_view kAppOrigin = "voapp://localhost";
// Told to the page of a window that hides instead of closing, as it hides.
inline constexpr std::string_view kCloseRequestedEvent = "vo://close-requested";

class Shell final : public ipc::AppHandle {
public:
    struct Options {
        // Started by WebKitWebDriver: the main webview becomes the automation
        // session's first browsing context, the other windows' views the others.
        bool automation = false;
        // Decides which window may call which command; the application's own
        // authority when none is given.
        std::shared_ptr<const acl::RuntimeAuthority> authority;
    };

    // Creates the windows and maps the visible one at once, still empty (GTK
    // must be initialised).
    explicit Shell(Options options);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Gives every window its webview and loads the UI into the visible one; a
    // hidden window loads it when first shown.
    // The dispatcher must outlive the shell.
    void open_windows(ipc::Dispatcher& dispatcher);

    // What closing "main" does: hide it (the tray brings it back), minimise
    // it, or end the application (without a handler).
    enum class MainClose { Hide, Minimize, Quit };
    void set_main_close_handler(std::function<MainClose()> decide);
    // Called from the event loop's exit, once.
    void set_exit_handler(std::function<void()> on_exit);

    // Shows, de-iconifies and focuses the main window.
    void bring_to_front();
    [[nodiscard]] bool any_window_visible() const;
    [[nodiscard]] bool window_visible(std::string_view label) const;
    // The GtkWindow* of a window, for platform code (placement, tray); null for
    // an unknown label.
    [[nodiscard]] void* native_window(std::string_view label) const;

    // Runs the GTK main loop until quit() and returns the exit status asked for.
    int run();
    // Ends the loop with `status`; callable from any thread.
    void quit(int status);

    // AppHandle: callable from any thread; the work happens on the main thread.
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void emit_to_webviews(std::string_view event, std::string payload_json) override;
    void emit_to_window(std::string_view label, std::string_view event, std::string payload_json) override;
    // As emit_to_webviews; `done` then learns on the main thread whether a
    // page took the event (a page still starting is waited for a while).
    void emit_to_webviews_reported(std::string_view event, std::string payload_json,
                                   std::function<void(bool taken)> done);

    // Events from a page also reach backend listeners (main thread).
    void set_page_event_listener(std::function<void(const std::string& event, const std::string& payload)> listener);

    // Plug-in commands answered outside the shell: the handler returns false
    // for a command it does not know, otherwise replies through `deliver`
    // from any thread.
    using PluginHandler =
        std::function<bool(const std::string& cmd, const foundation::json::Value* args, ipc::ReplyFn deliver)>;
    void set_plugin_handler(PluginHandler handler);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the GTK main thread (at once when already there).
void run_on_main(std::function<void()> fn);

}  // namespace vo::app
