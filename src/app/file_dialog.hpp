#pragma once
// The dialog plug-in's "open": the system's file chooser, asked for by a page
// (an image for a project's banner, a folder to search for Houdini).

#include "foundation/json/json_reader.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace vo::app {

struct OpenDialogOptions {
    std::string title;
    bool directory = false;
    bool multiple = false;
    // Named groups of file name extensions, without the dot ("Images": png, jpg).
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    std::optional<std::string> default_path;
};

// Reads the call's arguments: {"options": {"title", "directory", "multiple",
// "filters": [{"name", "extensions": [...]}], "defaultPath"}}; every member may
// be missing. A member of the wrong type is refused with its name.
[[nodiscard]] std::expected<OpenDialogOptions, std::string> read_open_dialog_options(
    const foundation::json::Value* args);

// The glob that matches an extension in any letter case: "png" gives "*.[pP][nN][gG]".
[[nodiscard]] std::string extension_pattern(const std::string& extension);

// The reply of "open": null when cancelled, the path, or every path when
// several may be chosen (JSON text). A chosen path that is not valid UTF-8
// cannot reach a page unchanged (it would name another file), so the reply
// is then the error that says so.
[[nodiscard]] std::expected<std::string, std::string> open_dialog_reply(
    const OpenDialogOptions& options, const std::optional<std::vector<std::string>>& chosen);

// The error of a picked path whose name is not valid UTF-8 text.
[[nodiscard]] std::string not_utf8_name_error(bool directory, std::string_view path);

// Shows the chooser over `parent` (main thread only) and calls `done` once
// with the chosen paths, or nothing when the user cancels. Returns at once.
// A folder is chosen among the folders that exist: none is created.
void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> done);

}  // namespace vo::app
