#include "app/opener.hpp"

#include "foundation/log/log.hpp"
#include "foundation/process/child_process.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace vo::app {

namespace log = vo::foundation::log;

constexpr std::string_view kOpenerTarget = "vostrelle_desktop_lib::opener";

namespace {

std::expected<void, std::string> start_xdg_open(std::string arg) {
    namespace process = foundation::process;
    process::Command cmd{.program = "xdg-open", .args = {std::move(arg)}};
    cmd.in = process::Stdio::inherit();
    cmd.out = process::Stdio::inherit();
    cmd.err = process::Stdio::inherit();
    auto started = process::spawn(cmd);
    if (!started) return std::unexpected(started.error().message());
    // Let go of here, it is reaped in the background: it never lingers as a
    // zombie.
    return {};
}

bool matches_any(std::string_view url, const std::vector<acl::ScopeValue>& patterns) {
    const std::string text(url);
    return std::ranges::any_of(patterns, [&](const acl::ScopeValue& v) {
        const auto it = v.find("url");
        return it != v.end() && it->is_string() && ::fnmatch(it->get<std::string>().c_str(), text.c_str(), 0) == 0;
    });
}

const acl::ResolvedScope& default_scope() {
    static const acl::ResolvedScope scope = [] {
        acl::ResolvedScope s;
        for (std::string_view url : acl::kDefaultUrls) s.allow.push_back(acl::ScopeValue{{"url", std::string(url)}});
        return s;
    }();
    return scope;
}

}  // namespace

bool url_in_scope(std::string_view url, const acl::ResolvedScope& scope) {
    // A NUL would end the pattern match early; no address carries one.
    if (url.find('\0') != std::string_view::npos) return false;
    return !matches_any(url, scope.deny) && matches_any(url, scope.allow);
}

bool open_in_browser(const std::string& url) {
    // A leading "-" would read as an option of xdg-open; the scope's schemes never start with one.
    if (!url_in_scope(url, default_scope())) {
        log::warn(kOpenerTarget, "Refused to open an address outside the opener's scope");
        return false;
    }
    if (auto started = start_xdg_open(url); !started) {
        log::warn(kOpenerTarget, "Could not start xdg-open: {}", started.error());
        return false;
    }
    return true;
}

std::expected<std::string, std::string> folder_to_reveal(const std::filesystem::path& root, const std::string& item) {
    namespace fs = std::filesystem;
    const std::string refused = "Only items inside the logs folder can be shown";
    if (item.empty() || !item.starts_with("/")) return std::unexpected(refused);
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::unexpected(refused);
    const fs::path target = fs::canonical(fs::path(item), ec);
    if (ec) return std::unexpected(refused);
    // Compared by whole components: "/logs-other" is not inside "/logs".
    const auto inside = std::mismatch(base.begin(), base.end(), target.begin(), target.end()).first == base.end();
    if (!inside || target == base) return std::unexpected(refused);
    return target.parent_path().string();
}

std::expected<void, std::string> open_local_path(const std::string& path) {
    // Absolute only, so the argument can never read as an option or address.
    if (!path.starts_with("/")) return std::unexpected(std::string("not an absolute path"));
    return start_xdg_open(path);
}

}  // namespace vo::app
