#include "app/file_dialog.hpp"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <cctype>

namespace vo::app {

namespace json = vo::foundation::json;

namespace {

std::expected<void, std::string> read_text(const json::Value& options, std::string_view key, std::string& out) {
    const json::Value* v = options.find(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string())
        return std::unexpected("invalid argument 'options." + std::string(key) + "': expected a string");
    out = v->as_string();
    return {};
}

std::expected<void, std::string> read_flag(const json::Value& options, std::string_view key, bool& out) {
    const json::Value* v = options.find(key);
    if (v == nullptr || v->is_null()) return {};
    if (v->kind() != json::Value::Kind::Bool)
        return std::unexpected("invalid argument 'options." + std::string(key) + "': expected a boolean");
    out = v->as_bool();
    return {};
}

std::expected<void, std::string> read_filters(const json::Value& options, OpenDialogOptions& out) {
    const json::Value* v = options.find("filters");
    if (v == nullptr || v->is_null()) return {};
    const std::string bad = "invalid argument 'options.filters': expected a list of {name, extensions}";
    if (!v->is_array()) return std::unexpected(bad);
    for (const json::Value& filter : v->items()) {
        if (!filter.is_object()) return std::unexpected(bad);
        const json::Value* name = filter.find("name");
        const json::Value* extensions = filter.find("extensions");
        if (name == nullptr || !name->is_string() || extensions == nullptr || !extensions->is_array())
            return std::unexpected(bad);
        std::vector<std::string> list;
        for (const json::Value& e : extensions->items()) {
            if (!e.is_string()) return std::unexpected(bad);
            list.push_back(e.as_string());
        }
        out.filters.emplace_back(name->as_string(), std::move(list));
    }
    return {};
}

struct Pending {
    std::function<void(std::optional<std::vector<std::string>>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::optional<std::vector<std::string>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        chosen.emplace();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = files; it != nullptr; it = it->next) {
            chosen->emplace_back(static_cast<const char*>(it->data));
            g_free(it->data);
        }
        g_slist_free(files);
        if (chosen->empty()) chosen.reset();
    }
    auto done = std::move(pending->done);
    delete pending;
    g_object_unref(dialog);
    done(std::move(chosen));
}

}  // namespace

std::expected<OpenDialogOptions, std::string> read_open_dialog_options(const json::Value* args) {
    OpenDialogOptions out;
    const json::Value* options = args && args->is_object() ? args->find("options") : nullptr;
    if (options == nullptr || options->is_null()) return out;
    if (!options->is_object()) return std::unexpected("invalid argument 'options': expected an object");
    if (auto r = read_text(*options, "title", out.title); !r) return std::unexpected(r.error());
    if (auto r = read_flag(*options, "directory", out.directory); !r) return std::unexpected(r.error());
    if (auto r = read_flag(*options, "multiple", out.multiple); !r) return std::unexpected(r.error());
    if (auto r = read_filters(*options, out); !r) return std::unexpected(r.error());
    std::string default_path;
    if (auto r = read_text(*options, "defaultPath", default_path); !r) return std::unexpected(r.error());
    if (!default_path.empty()) out.default_path = std::move(default_path);
    return out;
}

std::string extension_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') {
            // Taken literally, never as a glob of its own.
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

std::string open_dialog_reply(const OpenDialogOptions& options, const std::optional<std::vector<std::string>>& chosen) {
    if (!chosen || chosen->empty()) return "null";
    if (options.multiple) return nlohmann::json(*chosen).dump();
    return nlohmann::json(chosen->front()).dump();
}

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> done) {
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title =
        options.title.empty() ? (options.directory ? "Choose a folder" : "Choose a file") : options.title;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!options.directory) {
        for (const auto& [name, extensions] : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, name.c_str());
            for (const auto& extension : extensions)
                gtk_file_filter_add_pattern(filter, extension == "*" ? "*" : extension_pattern(extension).c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
    }
    if (options.default_path) {
        if (g_file_test(options.default_path->c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
        else gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
    }
    auto* pending = new Pending{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace vo::app
