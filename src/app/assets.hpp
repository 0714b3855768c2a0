#pragma once
// The embedded web UI: look-up with on-demand Brotli decoding, the search order
// the custom scheme serves paths by, and the content security policy of pages.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vo::app::assets {

// The configured policy: no script-src of its own; pages get one with their hashes.
// Shipped builds connect to the product's API only.
[[nodiscard]] std::string configured_csp();
// The policy of a build whose UI comes from the development server
// (VO_DEV_SERVER_UI): that server's http and WebSocket origins are allowed too.
[[nodiscard]] std::string development_csp();

// The decoded bytes of the asset at exactly `path` ("/index.html"); nothing on a
// miss. Every call decodes anew.
[[nodiscard]] std::optional<std::string> get(std::string_view path);

// Every (path, stored size) in table order.
[[nodiscard]] std::vector<std::pair<std::string, std::size_t>> list();

// The script hashes a page is served with: every ".js" asset's hash.
[[nodiscard]] std::vector<std::string> csp_hashes(std::string_view page_path);

struct Served {
    std::string path;  // the asset actually served
    std::string body;
    std::string mime;
    std::optional<std::string> csp;  // for HTML pages
};

// What a request for `request_path` serves: the path, then path + ".html", then
// path + "/index.html", then "/index.html", so any unknown route gets the shell.
[[nodiscard]] std::optional<Served> serve(std::string_view request_path);

// `policy` with the hashes added to script-src (created with 'self' when absent).
[[nodiscard]] std::string csp_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes);

}  // namespace vo::app::assets
