#pragma once
// What a command body may ask of the running application (windows and events)
// without depending on the desktop shell that implements it.

#include <string>
#include <string_view>

namespace vo::commands::table {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Window operations by label ("main", "cropper", "logs"); unknown labels do nothing.
    // Showing also raises the window and gives it the keyboard focus.
    virtual void show_window(std::string_view label) = 0;
    virtual void hide_window(std::string_view label) = 0;
    // Sends an event to every webview; `payload_json` is the payload's JSON text.
    virtual void emit_to_webviews(std::string_view event, std::string payload_json) = 0;
    // Sends an event to the page of the window labelled `label` only.
    virtual void emit_to_window(std::string_view label, std::string_view event, std::string payload_json) = 0;
};

}  // namespace vo::commands::table
