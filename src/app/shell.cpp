#include "app/shell.hpp"

#include "app/assets.hpp"
#include "app/cpu_painting.hpp"
#include "app/file_dialog.hpp"
#include "app/identity.hpp"
#include "app/opener.hpp"
#include "app/window_icon.hpp"
#include "app/window_queries.hpp"
#include "app/window_state.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/json/json_reader.hpp"
#include "foundation/json/json_text.hpp"
#include "foundation/log/log.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>

namespace vo::app {

namespace json = vo::foundation::json;
namespace log = vo::foundation::log;
constexpr std::string_view kShellTarget = "vostrelle_desktop_lib";

namespace {

std::thread::id g_main_thread;

// The page function events are delivered to; name and payload are arguments,
// never spliced into the script's text.
// Answers whether the page took the event: false while its scripts have not
// set up the function yet.
constexpr const char* kDispatchEventBody =
    "if (typeof window.__VO_DISPATCH_EVENT__ !== 'function') return false;"
    "window.__VO_DISPATCH_EVENT__(name, JSON.parse(payload));"
    "return true;";
// A page still starting is asked again, every 100 ms for up to 5 s.
constexpr int kDeliveryAttempts = 50;
constexpr guint kDeliveryRetryMs = 100;

bool is_app_uri(std::string_view uri) {
    const std::string origin(kAppOrigin);
    return uri == origin || uri.starts_with(origin + "/");
}

gboolean run_function(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Start-up (the database, the first page's calls, every thread's first
// allocations) leaves freed memory in malloc's arenas that an idle process
// would otherwise hold for its whole run. Once the first page has settled it
// goes back to the system; later allocations simply take fresh pages.
constexpr guint kStartUpSettleSeconds = 2;

gboolean release_freed_memory(gpointer) {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
}

}  // namespace

void run_on_main(std::function<void()> fn) {
    if (std::this_thread::get_id() == g_main_thread) {
        fn();
        return;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(fn)), delete_function);
}

struct Shell::Impl {
    // Whether any page took one event sent to them all: `done` learns it once,
    // at the first page that took it or after the last that did not.
    struct Report {
        std::function<void(bool taken)> done;
        int open = 0;
        void settle(bool taken) {
            --open;
            if (done && (taken || open <= 0)) std::exchange(done, nullptr)(taken);
        }
    };
    struct Queued {
        std::string event;
        std::string payload;
        std::shared_ptr<Report> report;
    };

    Options options;
    ipc::Dispatcher* dispatcher = nullptr;
    WebKitWebContext* context = nullptr;
    struct Window {
        const config::WindowConfig* config;
        GtkWidget* window;
        WebKitWebView* view;
        // A hidden window loads its page when first shown, so it costs no
        // web process until then.
        bool loaded = false;
        // Until its page has finished loading, events wait here: a window shown
        // and told something in one breath would otherwise miss the message.
        bool ready = false;
        std::vector<Queued> waiting;
    };
    std::vector<Window> windows;
    bool start_up_released = false;
    // What a window's bridge knows about the calls it receives: whose they are.
    struct Bridge {
        Impl* impl;
        std::string label;
        WebKitWebView* view = nullptr;
    };
    std::vector<std::unique_ptr<Bridge>> bridges;
    std::shared_ptr<const acl::RuntimeAuthority> authority;
    std::function<MainClose()> main_close;
    std::function<void()> on_exit;
    std::function<void(const std::string&, const std::string&)> page_event_listener;
    PluginHandler plugin_handler;
    std::atomic<int> exit_status{0};
    bool exit_handled = false;

    Window* find(std::string_view label) {
        for (auto& w : windows)
            if (w.config->label == label) return &w;
        return nullptr;
    }

    static void load(Window& w) {
        if (w.loaded || w.view == nullptr) return;
        w.loaded = true;
        const std::string index = std::string(kAppOrigin) + "/index.html";
        webkit_web_view_load_uri(w.view, index.c_str());
    }

    static constexpr std::size_t kMaxWaitingEvents = 256;

    void broadcast(const std::string& event, const std::string& payload,
                   const std::shared_ptr<Report>& report = nullptr) {
        for (auto& w : windows) {
            if (!w.loaded) continue;  // a page not loaded yet has no listeners
            if (report) ++report->open;
            deliver(w, event, payload, report);
        }
        if (report && report->open == 0 && report->done) std::exchange(report->done, nullptr)(false);
    }

    void send_to(std::string_view label, const std::string& event, const std::string& payload) {
        if (auto* w = find(label); w && w->loaded) deliver(*w, event, payload);
    }

    static void deliver(Window& w, const std::string& event, const std::string& payload,
                        const std::shared_ptr<Report>& report = nullptr) {
        if (!w.ready) {
            if (w.waiting.size() < kMaxWaitingEvents) w.waiting.push_back({event, payload, report});
            else if (report) report->settle(false);
            return;
        }
        call_dispatch(w, event, payload, report);
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        for (auto& w : self->windows) {
            if (w.view != view) continue;
            if (load_event == WEBKIT_LOAD_STARTED) w.ready = false;
            if (load_event != WEBKIT_LOAD_FINISHED) continue;
            w.ready = true;
            if (!self->start_up_released) {
                self->start_up_released = true;
                g_timeout_add_seconds(kStartUpSettleSeconds, release_freed_memory, nullptr);
            }
            auto waiting = std::exchange(w.waiting, {});
            for (const auto& queued : waiting) call_dispatch(w, queued.event, queued.payload, queued.report);
        }
    }

    struct PendingEvent {
        WebKitWebView* view;
        std::string event;
        std::string payload;
        std::shared_ptr<Report> report;
        int attempts = 0;
    };

    static void call_dispatch(Window& w, const std::string& event, const std::string& payload,
                              const std::shared_ptr<Report>& report = nullptr) {
        send_event(new PendingEvent{WEBKIT_WEB_VIEW(g_object_ref(w.view)), event, payload, report});
    }

    static void send_event(PendingEvent* pending) {
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert_value(&args, "name", g_variant_new_string(pending->event.c_str()));
        g_variant_dict_insert_value(&args, "payload", g_variant_new_string(pending->payload.c_str()));
        webkit_web_view_call_async_javascript_function(
            pending->view, kDispatchEventBody, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<PendingEvent*>(data);
                GError* error = nullptr;
                JSCValue* v =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                const bool taken = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
                if (v) g_object_unref(v);
                if (error) {
                    log::debug(kShellTarget, "Event delivery to a page failed: {}", error->message);
                    g_error_free(error);
                }
                if (!taken && ++p->attempts < kDeliveryAttempts) {
                    g_timeout_add(
                        kDeliveryRetryMs,
                        [](gpointer again) {
                            send_event(static_cast<PendingEvent*>(again));
                            return G_SOURCE_REMOVE;
                        },
                        p);
                    return;
                }
                if (!taken) log::debug(kShellTarget, "Event {} not taken by a page", p->event);
                if (p->report) p->report->settle(taken);
                g_object_unref(p->view);
                delete p;
            },
            pending);
    }

    static void serve_request(WebKitURISchemeRequest* request, gpointer) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (!is_app_uri(uri ? uri : "")) {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto served = assets::serve(path ? path : "/");
        if (!served) {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such asset");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        auto* body = new std::string(std::move(served->body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
        if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // An address inside the opener's scope (mailto:, tel:, http, https) goes
    // to the desktop's handler; anything else is dropped.
    static void open_outside(WebKitNavigationAction* action) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && !is_app_uri(uri)) open_in_browser(uri);
    }

    // window.open(): no window is created; the address goes to the opener.
    static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
        open_outside(action);
        return nullptr;
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // The UI never opens windows of its own; an https address it opens
            // (the sign-in page) goes to the user's browser instead.
            open_outside(
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_app_uri(uri)) {
            webkit_policy_decision_use(decision);
        } else if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
            // A link the user clicked (a "mailto:" address, a web page) opens
            // outside, as the opener's page script would have it.
            open_outside(action);
            webkit_policy_decision_ignore(decision);
        } else {
            // The windows show only the embedded UI; anything else would run with
            // the bridge to the backend.
            log::warn(kShellTarget, "Blocked navigation away from the application: {}",
                      log::escape_line(uri ? uri : ""));
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };

    static void finish_reply(PendingReply* pending, const ipc::Reply& r) {
        // Built in one allocation: a listing's answer runs to megabytes.
        const std::string_view open = r.ok ? "{\"ok\":" : "{\"err\":";
        std::string text;
        const std::string_view json = r.text();
        text.reserve(open.size() + json.size() + 1);
        text.append(open).append(json).append("}");
        JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(pending->reply);
        g_object_unref(pending->context);
        delete pending;
    }

    // The opener's commands: opening an address with the desktop's handler
    // (only inside the opener's URL scope: the page must never start another
    // program or open a local file through it), and showing an item of the
    // logs folder (a saved error report) in the file manager.
    bool answer_opener(const std::string& cmd, const json::Value* args, PendingReply* pending) const {
        if (cmd == "plugin:opener|reveal_item_in_dir") {
            reveal_in_logs_folder(args, pending);
            return true;
        }
        if (cmd != "plugin:opener|open_url") return false;
        const json::Value* url = args && args->is_object() ? args->find("url") : nullptr;
        if (url == nullptr || !url->is_string()) {
            finish_reply(pending, ipc::Reply{false, "\"invalid argument 'url': expected a string\""});
        } else if (const auto* scope = authority->global_scope("opener");
                   scope == nullptr || !url_in_scope(url->as_string(), *scope)) {
            finish_reply(pending, ipc::Reply{false, "\"Only mailto:, tel:, http and https addresses can be opened\""});
        } else {
            const bool started = open_in_browser(url->as_string());
            finish_reply(pending,
                         started ? ipc::Reply{true, "null"} : ipc::Reply{false, "\"Could not open the browser\""});
        }
        return true;
    }

    // The window and application queries and the window-state plug-in.
    bool answer_window_plugins(const Bridge& bridge, const std::string& cmd, const json::Value* args,
                               PendingReply* pending) {
        const auto window_of = [this](std::string_view label) -> void* {
            Window* w = find(label);
            return w ? w->window : nullptr;
        };
        auto reply = window_queries::answer(cmd, args, bridge.label, window_of);
        if (!reply) reply = window_state::answer(cmd, args, window_of);
        if (!reply) return false;
        finish_reply(pending, *reply);
        return true;
    }

    // The system's file chooser over the asking window; the reply waits for the user.
    void open_dialog(const Bridge& bridge, const json::Value* args, PendingReply* pending) {
        auto asked = read_open_dialog_options(args);
        if (!asked) {
            finish_reply(pending, ipc::Reply{false, json::to_text(nlohmann::json(asked.error()))});
            return;
        }
        Window* owner = find(bridge.label);
        GtkWindow* parent = owner ? GTK_WINDOW(owner->window) : nullptr;
        show_open_dialog(parent, *asked, [pending, opts = *asked](std::optional<std::vector<std::string>> chosen) {
            auto reply = open_dialog_reply(opts, chosen);
            if (!reply) log::warn(kShellTarget, "File dialog: {}", reply.error());
            finish_reply(pending, reply ? ipc::Reply{true, std::move(*reply)}
                                        : ipc::Reply{false, json::to_text(nlohmann::json(reply.error()))});
        });
    }

    static void reveal_in_logs_folder(const json::Value* args, PendingReply* pending) {
        const json::Value* path = args && args->is_object() ? args->find("path") : nullptr;
        if (path == nullptr || !path->is_string()) {
            finish_reply(pending, ipc::Reply{false, "\"invalid argument 'path': expected a string\""});
            return;
        }
        auto logs = foundation::paths::logs_dir();
        auto folder = logs ? folder_to_reveal(*logs, path->as_string())
                           : std::expected<std::string, std::string>(std::unexpected(std::string("No home folder")));
        if (!folder) {
            log::warn(kShellTarget, "Refused to reveal {}", log::escape_line(path->as_string()));
            finish_reply(pending, ipc::Reply{false, json::to_text(nlohmann::json(folder.error()))});
            return;
        }
        if (auto opened = open_local_path(*folder); !opened) {
            log::warn(kShellTarget, "Could not open {}: {}", *folder, opened.error());
            finish_reply(pending, ipc::Reply{false, json::to_text(nlohmann::json("Could not open the folder"))});
            return;
        }
        finish_reply(pending, ipc::Reply{true, "null"});
    }

    // Every call of a page, application command, plug-in command or event,
    // passes the window's grants first.
    std::optional<std::string> refusal(const Bridge& bridge, std::string_view key) const {
        const char* uri = webkit_web_view_get_uri(bridge.view);
        std::optional<std::string_view> remote;
        if (uri && !is_app_uri(uri)) remote = uri;
        return authority->check(key, acl::Caller{bridge.label, bridge.label, remote});
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* bridge = static_cast<Bridge*>(data);
        auto* self = bridge->impl;
        auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
        char* text = jsc_value_to_json(message, 0);
        // The program's one JSON parser: a record argument given a key twice
        // is refused by its reader instead of silently keeping one value.
        auto parsed = json::parse(text ? text : "null");
        g_free(text);
        auto member = [&](std::string_view key) -> const json::Value* {
            return parsed && parsed->is_object() ? parsed->find(key) : nullptr;
        };
        auto text_of = [&](std::string_view key) -> std::optional<std::string> {
            const json::Value* v = member(key);
            if (v == nullptr || !v->is_string()) return std::nullopt;
            return v->as_string();
        };
        const std::string kind = text_of("kind").value_or("");
        auto deliver = [pending](ipc::Reply r) {
            run_on_main([pending, r = std::move(r)] { finish_reply(pending, r); });
        };
        const auto cmd = text_of("cmd");
        const auto event_name = text_of("event");
        const std::string_view key = kind == "invoke" && cmd        ? std::string_view(*cmd)
                                     : kind == "emit" && event_name ? std::string_view("plugin:event|emit")
                                                                    : std::string_view();
        if (!key.empty()) {
            if (auto refused = self->refusal(*bridge, key)) {
                log::warn(kShellTarget, "Refused {} from the {} window", log::escape_line(key), bridge->label);
                finish_reply(pending, ipc::Reply{false, json::to_text(nlohmann::json(*refused))});
                return TRUE;
            }
        }
        if (kind == "invoke" && cmd && *cmd == "plugin:dialog|open") {
            self->open_dialog(*bridge, member("args"), pending);
        } else if (kind == "invoke" && cmd && self->answer_opener(*cmd, member("args"), pending)) {
            // Answered by the window itself.
        } else if (kind == "invoke" && cmd && self->answer_window_plugins(*bridge, *cmd, member("args"), pending)) {
            // A window or application query, or the window-state plug-in.
        } else if (kind == "invoke" && cmd && self->plugin_handler &&
                   self->plugin_handler(*cmd, member("args"), deliver)) {
            // Answered by a plug-in outside the shell.
        } else if (kind == "invoke" && cmd) {
            const json::Value* args = member("args");
            if (!self->dispatcher->invoke_handler(*cmd, args ? *args : json::Value::object({}), deliver))
                finish_reply(pending, ipc::Dispatcher::not_found(*cmd));
        } else if (kind == "emit" && event_name) {
            std::string event = *event_name;
            const json::Value* sent = member("payload");
            std::string payload = sent ? json::to_text(json::to_nlohmann(*sent)) : "null";
            finish_reply(pending, ipc::Reply{true, "null"});
            // A page may address one window by its label (the cropper answers
            // the main window only); without a target every window hears it.
            if (auto target = text_of("target")) self->send_to(*target, event, payload);
            else self->broadcast(event, payload);
            if (self->page_event_listener) self->page_event_listener(event, payload);
        } else {
            finish_reply(pending, ipc::Reply{false, "\"Malformed IPC message\""});
        }
        return TRUE;
    }

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        for (auto& w : self->windows) {
            if (w.window != widget) continue;
            if (w.config->close_hides) {
                // The page may have a request to answer before it goes out of sight.
                if (w.loaded) deliver(w, std::string(kCloseRequestedEvent), "null");
                gtk_widget_hide(widget);
                return TRUE;
            }
            const auto action = self->main_close ? self->main_close() : MainClose::Quit;
            if (action == MainClose::Hide) {
                gtk_widget_hide(widget);
                return TRUE;
            }
            if (action == MainClose::Minimize) {
                gtk_window_iconify(GTK_WINDOW(widget));
                return TRUE;
            }
            self->exit_status = 0;
            gtk_main_quit();
            return TRUE;
        }
        return FALSE;
    }

    // A page closing its view (window.close(), a WebDriver close) asks what
    // closing the window would.
    static void on_view_close(WebKitWebView* view, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        for (auto& w : self->windows)
            if (w.view == view) on_delete(w.window, nullptr, data);
    }

    static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        Window* main = self->find("main");
        return main ? main->view : nullptr;
    }

    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, std::string(config::kPackageName).c_str());
        webkit_application_info_set_version(info, 0, 49, 3);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
    }
};

Shell::Shell(Options options) : impl_(std::make_unique<Impl>()) {
    g_main_thread = std::this_thread::get_id();
    impl_->options = options;
    // The windows come first and the visible one is mapped at once: the web
    // context, the pages and the rest of start-up follow while it is on screen.
    impl_->windows.reserve(config::windows().size());
    for (const auto& cfg : config::windows()) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), std::string(cfg.title).c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(cfg.width), static_cast<int>(cfg.height));
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(cfg.min_width);
        hints.min_height = static_cast<int>(cfg.min_height);
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (cfg.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), cfg.skip_taskbar ? TRUE : FALSE);
        g_signal_connect(window, "delete-event", G_CALLBACK(Impl::on_delete), impl_.get());
        impl_->windows.push_back(Impl::Window{&cfg, window, nullptr});
        if (cfg.visible) {
            gtk_widget_show(window);
            gdk_display_flush(gdk_display_get_default());
        }
    }
    if (auto* icons = window_icon_list())
        for (auto& w : impl_->windows) gtk_window_set_icon_list(GTK_WINDOW(w.window), static_cast<GList*>(icons));

    impl_->authority = options.authority
                           ? options.authority
                           : std::make_shared<const acl::RuntimeAuthority>(acl::RuntimeAuthority::build());
    impl_->context = webkit_web_context_new();
    // The context has probed for a GL display; the web processes and
    // everything started later get the environment the program was given.
    restore_child_environment();
    // The pages come from this process's memory: a browser's cache of them
    // would only hold second copies.
    webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(impl_->context, "voapp", Impl::serve_request, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "voapp");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "voapp");
    if (options.automation) {
        webkit_web_context_set_automation_allowed(impl_->context, TRUE);
        g_signal_connect(impl_->context, "automation-started", G_CALLBACK(Impl::automation_started), impl_.get());
    }
}

Shell::~Shell() {
    for (auto& w : impl_->windows) gtk_widget_destroy(w.window);
    if (impl_->context) g_object_unref(impl_->context);
}

void Shell::open_windows(ipc::Dispatcher& dispatcher) {
    impl_->dispatcher = &dispatcher;
    for (auto& w : impl_->windows) {
        const auto& cfg = *w.config;
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        const std::string label_script =
            "window.__VO_WINDOW_LABEL__ = " + json::to_text(nlohmann::json(std::string(cfg.label))) + ";";
        WebKitUserScript* script =
            webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "vo_ipc", nullptr);
        auto& bridge = impl_->bridges.emplace_back(std::make_unique<Impl::Bridge>(impl_.get(), std::string(cfg.label)));
        g_signal_connect(content, "script-message-with-reply-received::vo_ipc", G_CALLBACK(Impl::on_message),
                         bridge.get());

        // Every window under automation, so a driver can switch to the cropper or the logs.
        const bool automated = impl_->options.automation;
        auto* view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                         content, "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
        g_object_unref(content);
        bridge->view = view;
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // The pages are lists and forms: painted on the CPU they look the same,
        // and the page process carries no GL context, shader compiler or
        // texture copies of its layers (a large part of its memory). A driver's
        // screenshot waits for a composited frame, which an idle page painted
        // this way never produces: under automation the views composite.
        if (!automated)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // The page's own background until it paints, instead of a white flash.
        const GdkRGBA surface{0x0a / 255.0, 0x0a / 255.0, 0x0f / 255.0, 1.0};
        webkit_web_view_set_background_color(view, &surface);
        g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::decide_policy), impl_.get());
        g_signal_connect(view, "create", G_CALLBACK(Impl::create_view), impl_.get());
        g_signal_connect(view, "close", G_CALLBACK(Impl::on_view_close), impl_.get());
        g_signal_connect(view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl_.get());

        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));
        w.view = view;
        // A driver reaches the hidden windows' pages without showing them.
        if (cfg.visible || automated || gtk_widget_get_visible(w.window)) Impl::load(w);
    }
}

void Shell::set_main_close_handler(std::function<MainClose()> decide) { impl_->main_close = std::move(decide); }

void Shell::set_exit_handler(std::function<void()> on_exit) { impl_->on_exit = std::move(on_exit); }

void Shell::set_page_event_listener(std::function<void(const std::string&, const std::string&)> listener) {
    impl_->page_event_listener = std::move(listener);
}

void Shell::set_plugin_handler(PluginHandler handler) { impl_->plugin_handler = std::move(handler); }

void Shell::bring_to_front() {
    if (auto* w = impl_->find("main")) {
        Impl::load(*w);
        gtk_widget_show(w->window);
        gtk_window_deiconify(GTK_WINDOW(w->window));
        gtk_window_present(GTK_WINDOW(w->window));
    }
}

bool Shell::any_window_visible() const {
    for (const auto& w : impl_->windows)
        if (gtk_widget_get_visible(w.window)) return true;
    return false;
}

bool Shell::window_visible(std::string_view label) const {
    auto* w = impl_->find(label);
    return w && gtk_widget_get_visible(w->window);
}

void* Shell::native_window(std::string_view label) const {
    auto* w = impl_->find(label);
    return w ? w->window : nullptr;
}

int Shell::run() {
    gtk_main();
    if (!impl_->exit_handled) {
        impl_->exit_handled = true;
        if (impl_->on_exit) impl_->on_exit();
    }
    return impl_->exit_status.load();
}

void Shell::quit(int status) {
    impl_->exit_status = status;
    run_on_main([] { gtk_main_quit(); });
}

void Shell::show_window(std::string_view label) {
    run_on_main([this, label = std::string(label)] {
        if (auto* w = impl_->find(label)) {
            Impl::load(*w);
            gtk_widget_show(w->window);
            // Raised and given the keyboard focus, with the page as the focused
            // widget, so keys reach it without a click first.
            gtk_widget_grab_focus(GTK_WIDGET(w->view));
            gtk_window_present(GTK_WINDOW(w->window));
        }
    });
}

void Shell::hide_window(std::string_view label) {
    run_on_main([this, label = std::string(label)] {
        if (auto* w = impl_->find(label)) gtk_widget_hide(w->window);
    });
}

void Shell::emit_to_webviews(std::string_view event, std::string payload_json) {
    run_on_main(
        [this, event = std::string(event), payload = std::move(payload_json)] { impl_->broadcast(event, payload); });
}

void Shell::emit_to_webviews_reported(std::string_view event, std::string payload_json,
                                      std::function<void(bool taken)> done) {
    auto report = std::make_shared<Impl::Report>();
    report->done = std::move(done);
    run_on_main([this, event = std::string(event), payload = std::move(payload_json), report] {
        impl_->broadcast(event, payload, report);
    });
}

void Shell::emit_to_window(std::string_view label, std::string_view event, std::string payload_json) {
    run_on_main([this, label = std::string(label), event = std::string(event), payload = std::move(payload_json)] {
        impl_->send_to(label, event, payload);
    });
}

}  // namespace vo::app
