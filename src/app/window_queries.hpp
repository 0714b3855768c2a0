#pragma once
// The window and application plug-in commands the pages are granted and this
// shell answers: the window queries (title, visibility, focus, state, sizes
// and positions) and the application's name, identifier and version. Other
// granted plug-in commands are refused by name where they are dispatched.
// GTK main thread.

#include "foundation/json/json_reader.hpp"
#include "ipc/command.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace vo::app::window_queries {

// Answers `cmd` for the window named by the argument "label", or the calling
// window without one; `window_of` gives the GtkWindow* of a label (null when
// unknown). None when this is not a command answered here.
[[nodiscard]] std::optional<ipc::Reply> answer(std::string_view cmd, const foundation::json::Value* args,
                                               std::string_view caller,
                                               const std::function<void*(std::string_view)>& window_of);

}  // namespace vo::app::window_queries
