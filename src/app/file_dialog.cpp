/*
 * Turns a page's JSON arguments into chooser options, shows a GTK file or folder chooser, and
 * turns the chosen paths into the JSON text of the reply. The answer arrives later than the call:
 * show_open_dialog moves the callback to the heap, and a GTK signal handler takes it back, frees
 * it and calls it. Files go through GTK's native dialog, folders through a dialog built here, and
 * both share set_up_chooser and chosen_paths. open_dialog_reply needs the options the dialog was
 * shown with, as they decide between one path and a list.
 */
#include "app/file_dialog.hpp"

#include "foundation/json/json_text.hpp"
#include "foundation/text/utf8.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace vo::app {

namespace json = vo::foundation::json;

namespace {

// Missing and null both mean "not given": `out` keeps the default its caller put there, and only a
// present value of another type is an error.
std::expected<void, std::string> read_text(const json::Value& options, std::string_view key, std::string& out) {
    const json::Value* v = options.find(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string())
        return std::unexpected("invalid argument 'options." + std::string(key) + "': expected a string");
    out = v->as_string();
    return {};
}

// Same contract as read_text. Nothing is converted, so 1 or "true" is refused instead of being
// taken for true.
std::expected<void, std::string> read_flag(const json::Value& options, std::string_view key, bool& out) {
    const json::Value* v = options.find(key);
    if (v == nullptr || v->is_null()) return {};
    if (v->kind() != json::Value::Kind::Bool)
        return std::unexpected("invalid argument 'options." + std::string(key) + "': expected a boolean");
    out = v->as_bool();
    return {};
}

// Appends to out.filters while it reads, so a bad third entry leaves the first two in `out`; the
// caller discards `out` on an error, which keeps a half-read list from being used.
std::expected<void, std::string> read_filters(const json::Value& options, OpenDialogOptions& out) {
    const json::Value* v = options.find("filters");
    if (v == nullptr || v->is_null()) return {};
    const std::string bad = "invalid argument 'options.filters': expected a list of {name, extensions}";
    if (!v->is_array()) return std::unexpected(bad);
    for (const json::Value& filter : v->items()) {
        if (!filter.is_object()) return std::unexpected(bad);
        const json::Value* name = filter.find("name");
        const json::Value* extensions = filter.find("extensions");
        // Inside a filter both members are required, unlike the options themselves; an empty
        // extensions list still passes.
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

using Done = std::function<void(std::optional<std::vector<std::string>>)>;

// GTK hands over the list and each string in it, so every name is freed once copied and the list
// nodes go last. No names become nullopt, so a result that is set holds at least one path.
std::optional<std::vector<std::string>> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> chosen;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = files; it != nullptr; it = it->next) {
        chosen.emplace_back(static_cast<const char*>(it->data));
        g_free(it->data);
    }
    g_slist_free(files);
    if (chosen.empty()) return std::nullopt;
    return chosen;
}

// Takes ownership of the Done allocated in show_open_dialog. Any response but accept counts as a
// cancel.
void on_native_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* done = static_cast<Done*>(data);
    auto chosen = response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog)) : std::nullopt;
    // The paths are already read, so the allocation and the dialog can both go before the call;
    // the callback may then open another dialog, and nothing here is used after it.
    const Done call = std::move(*done);
    delete done;
    g_object_unref(dialog);
    call(std::move(chosen));
}

// The folder picker is a dialog of our own around GTK's chooser: GTK's own
// folder dialog makes a folder of any name typed that is not there before it
// answers, and a picker of existing folders must create none.
struct FolderPicker {
    Done done;
    // Borrowed: the widget belongs to the dialog and goes with it.
    GtkFileChooser* chooser = nullptr;
    // Set only by an accepted answer that passed the folder check; still empty at destruction, it
    // reports a cancel.
    std::optional<std::vector<std::string>> chosen;
};

// Only records the choice. The answer itself is given by on_folder_destroy, which the destroy at
// the end sets off.
void on_folder_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* picker = static_cast<FolderPicker*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        auto chosen = chosen_paths(picker->chooser);
        // g_file_test follows links, so a link to a folder passes, while a plain file or a missing
        // name fails.
        const auto is_folder = [](const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); };
        // A name that is not there leaves the picker open for another.
        if (!chosen || !std::ranges::all_of(*chosen, is_folder)) {
            gtk_widget_error_bell(GTK_WIDGET(dialog));
            return;
        }
        picker->chosen = std::move(chosen);
    }
    // Runs on_folder_destroy before it returns, and that deletes `picker`: the choice must be
    // stored before this line and `picker` left alone after it.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Answers once, however the dialog ends (also with its parent window).
void on_folder_destroy(GtkWidget*, gpointer data) {
    // Callback and result are moved out first because the picker is deleted before the call.
    auto* picker = static_cast<FolderPicker*>(data);
    const Done call = std::move(picker->done);
    auto chosen = std::move(picker->chosen);
    delete picker;
    call(std::move(chosen));
}

void set_up_chooser(GtkFileChooser* chooser, const OpenDialogOptions& options) {
    gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
    // chosen_paths asks for file names, which only local files have.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!options.directory) {
        for (const auto& [name, extensions] : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, name.c_str());
            // "*" means any file and is passed as it is; extension_pattern would make it "*.[*]",
            // which matches only names ending in a literal ".*".
            for (const auto& extension : extensions)
                gtk_file_filter_add_pattern(filter, extension == "*" ? "*" : extension_pattern(extension).c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
    }
    if (options.default_path) {
        // An existing folder is opened itself; any other path is taken as a file name, so the
        // chooser starts in the folder that contains it.
        if (g_file_test(options.default_path->c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
        else gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
    }
}

void show_folder_picker(GtkWindow* parent, const std::string& title, const OpenDialogOptions& options, Done done) {
    // The destroy-with-parent flag makes the parent's end reach on_folder_destroy, so `done` is
    // answered then too.
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        title.c_str(), parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkWidget* widget = gtk_file_chooser_widget_new(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    auto* chooser = GTK_FILE_CHOOSER(widget);
    set_up_chooser(chooser, options);
    // Takes away the chooser's own button for making a folder, the other way one could be created
    // here.
    gtk_file_chooser_set_create_folders(chooser, FALSE);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), widget, TRUE, TRUE, 0);
    // Return in the chooser's location field answers as "Open" does.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_default_size(GTK_WINDOW(dialog), 800, 600);
    // Shared by both handlers and freed by the destroy handler alone, since the dialog can end
    // without any response.
    auto* picker = new FolderPicker{std::move(done), chooser, std::nullopt};
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), picker);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_folder_destroy), picker);
    gtk_widget_show_all(dialog);
}

}  // namespace

// Absent arguments, arguments that are no object, and null options all give the defaults. Members
// are checked in a fixed order and the first bad one ends the reading, so a single error is
// reported.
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
    // An empty defaultPath counts as none, which leaves the chooser at its own starting folder.
    if (!default_path.empty()) out.default_path = std::move(default_path);
    return out;
}

// Each letter becomes a two-letter set because the glob match is case-sensitive. Other characters
// stay as they are: "7z" gives "*.7[zZ]" and "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
std::string extension_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        // The ctype functions are undefined for negative values other than EOF, and a plain char
        // holding a non-ASCII byte can be negative.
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

std::string not_utf8_name_error(bool directory, std::string_view path) {
    return fmt::format("The {} name is not valid UTF-8 text and cannot be used; rename it: {}",
                       directory ? "folder's" : "file's", foundation::utf8::from_lossy(path));
}

std::expected<std::string, std::string> open_dialog_reply(const OpenDialogOptions& options,
                                                          const std::optional<std::vector<std::string>>& chosen) {
    // The JSON text null. An empty list is caught here as well, so front() below has an element to
    // return.
    if (!chosen || chosen->empty()) return "null";
    // A file name is bytes, not text: one in Latin-1 made valid for the page
    // would name another file, which then "is not found". Say what is wrong.
    for (const auto& path : *chosen)
        if (!foundation::utf8::is_valid(path)) return std::unexpected(not_utf8_name_error(options.directory, path));
    // The option decides the shape, not the number of paths: with `multiple` a single choice is
    // still a list, ["/a/b.png"], and without it the reply is the bare string "/a/b.png".
    if (options.multiple) return json::to_text(nlohmann::json(*chosen));
    return json::to_text(nlohmann::json(chosen->front()));
}

// `options` is read only during this call; `done` is what has to outlive it, hence the move to the
// heap.
void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> done) {
    const std::string title =
        options.title.empty() ? (options.directory ? "Choose a folder" : "Choose a file") : options.title;
    if (options.directory) {
        show_folder_picker(parent, title, options, std::move(done));
        return;
    }
    // The caller owns this reference, as no container holds a native dialog; on_native_response
    // releases it.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    set_up_chooser(GTK_FILE_CHOOSER(dialog), options);
    g_signal_connect(dialog, "response", G_CALLBACK(on_native_response), new Done(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace vo::app
