#pragma once
// Where "vostrelle://" links end up: the link a launch carried, and links that
// a second launch forwards. The sign-in flow registers its handler here.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vo::app::deep_links {

using Handler = std::function<void(const std::string& url)>;

// Replaces the handler; links arriving with none set are logged and dropped.
void set_handler(Handler handler);

// Hands `url` to the handler (main thread).
void dispatch(const std::string& url);

// The link a launch carries when, as the desktop entry passes it, it is the
// sole argument; nothing otherwise.
[[nodiscard]] std::optional<std::string> sole_link(const std::vector<std::string>& argv);

}  // namespace vo::app::deep_links
