#include "commands/settings/commands.hpp"

#include "commands/settings/settings_store.hpp"
#include "db/db.hpp"
#include "foundation/log/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

namespace vo::commands::settings {

namespace log = vo::foundation::log;
constexpr std::string_view kTarget = "vostrelle_desktop_lib::commands::settings";
constexpr std::string_view kRecoveryNotice = "pending_recovery_notice";

bool update_self_supported() { return std::getenv("APPIMAGE") != nullptr; }

std::expected<nlohmann::json, AppError> take_recovery_notice() {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto stored = db::get_meta(*conn, kRecoveryNotice);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return nlohmann::json(nullptr);
    auto parsed = foundation::json::parse(**stored);
    if (!parsed)
        return std::unexpected(AppError(model::ErrorCode::InternalError,
                                        fmt::format("Stored recovery notice is not valid JSON: {}",
                                                    parsed.error().to_string())));
    if (auto deleted = db::delete_meta(*conn, kRecoveryNotice); !deleted)
        return std::unexpected(std::move(deleted.error()));
    return foundation::json::to_nlohmann(*parsed);
}

namespace {

// The length of a Unicode white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
    for (std::string_view p : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                               "\xE2\x81\x9F", "\xE3\x80\x80"})
        if (auto n = starts(p)) return n;
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;  // U+2000 to U+200A
    return 0;
}

std::size_t trailing_space(std::string_view s) {
    for (std::size_t n : {1u, 2u, 3u}) {
        if (s.size() < n) break;
        if (leading_space(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

std::string trim(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return std::string(s);
}

}  // namespace

std::vector<std::string> clean_search_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    for (const auto& p : paths) {
        std::string t = trim(p);
        if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
        kept.push_back(std::move(t));
    }
    return kept;
}

std::expected<std::vector<std::string>, AppError> set_houdini_search_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> kept = clean_search_paths(paths);
    std::string text;
    try {
        text = nlohmann::json(kept).dump();
    } catch (const std::exception& e) {
        return std::unexpected(
            AppError(model::ErrorCode::InternalError, fmt::format("Could not encode search paths: {}", e.what())));
    }
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto stored = db::set_meta(*conn, kHoudiniSearchPaths, text); !stored)
        return std::unexpected(std::move(stored.error()));
    log::info(kTarget, "Houdini search paths set to {} entr(ies)", kept.size());
    return kept;
}

std::expected<void, AppError> store_remote_api_enabled(bool enabled) {
    if (auto done = set_bool_setting(kRemoteApiEnabled, enabled); !done) return done;
    log::info(kTarget, "Remote control API enabled set to {}", enabled);
    return {};
}

}  // namespace vo::commands::settings
