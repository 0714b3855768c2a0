#pragma once
// Opening an address with the desktop's handler for it (the browser, the mail
// program): through `xdg-open`, found on PATH (tests put a stand-in first on
// PATH). Only addresses inside the opener's URL scope are handed over
// (mailto:, tel:, http and https), never a file: or other local address.

#include "app/acl/grants.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vo::app {

// Whether `url` passes `scope`: no deny pattern matches it and an allow
// pattern does; patterns are the scope values' "url" globs over the whole URL.
[[nodiscard]] bool url_in_scope(std::string_view url, const acl::ResolvedScope& scope);

// Starts `xdg-open url` and returns at once; the child is waited for on a
// thread of its own. Returns false when the address is outside the opener's
// default scope or the opener could not be started (both logged).
bool open_in_browser(const std::string& url);

// Opens an absolute local path with the desktop's default application (a
// folder in the file manager) through `xdg-open`; returns once it started.
[[nodiscard]] std::expected<void, std::string> open_local_path(const std::string& path);

// The folder that holds `item`, for showing the item in the file manager:
// only an existing file or folder strictly inside `root` (links resolved), so
// a page can never have any other place opened; the refusal's text otherwise.
[[nodiscard]] std::expected<std::string, std::string> folder_to_reveal(const std::filesystem::path& root,
                                                                       const std::string& item);

}  // namespace vo::app
