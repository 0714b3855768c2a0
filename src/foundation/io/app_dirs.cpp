/*
 * Works out the application's folder paths from the environment and the user database, and passes
 * file writes on to atomic_file. Nothing is cached: each call reads HOME again, so a change to it
 * moves all later results. A missing home travels up as an empty optional until vostrelle_dir
 * turns it into NoHomeError, which the sub-folder functions pass on and the clean-up counts as
 * nothing removed.
 */
#include "foundation/io/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vo::foundation::paths {
namespace fs = std::filesystem;

std::optional<fs::path> home_from_env() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return fs::path(home);
}

std::optional<fs::path> account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size; the 16384 bytes are then only a first try.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // ERANGE means the entry did not fit. From 16384 the buffer doubles six times to 1048576, gets
    // one last try at that size, and then the loop ends with `found` still null.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    // pw_dir points into `buffer`, so the path has to copy it before the buffer goes.
    return fs::path(found->pw_dir);
}

std::optional<fs::path> user_home_dir() {
    // An empty HOME must not pass: joined with ".vostrelle" it would give a path relative to the
    // working directory.
    if (auto home = home_from_env(); home && !home->empty()) return home;
    return account_home();
}

std::optional<fs::path> user_config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
    auto home = user_home_dir();
    if (!home) return std::nullopt;
    return *home / ".config";
}

std::expected<fs::path, NoHomeError> vostrelle_dir() {
    auto home = user_home_dir();
    if (!home) return std::unexpected(NoHomeError{});
    return *home / ".vostrelle";
}

namespace {
std::expected<fs::path, NoHomeError> under_home(std::initializer_list<const char*> parts) {
    auto dir = vostrelle_dir();
    if (!dir) return dir;
    // Parts are joined in order, so {"logs", "profiles"} gives ~/.vostrelle/logs/profiles. Each
    // must be relative, as an absolute part would replace the path built so far.
    for (const char* part : parts) *dir /= part;
    return dir;
}

// The fixed temporary name earlier versions wrote through; a copy left by a
// crash is removed once the new contents are in place.
fs::path legacy_tmp_sibling(const fs::path& target) {
    return target.parent_path() / (target.filename().string() + ".tmp");
}
}  // namespace

std::expected<fs::path, NoHomeError> archives_dir() { return under_home({"archives"}); }
std::expected<fs::path, NoHomeError> logs_dir() { return under_home({"logs"}); }
std::expected<fs::path, NoHomeError> profiles_dir() { return under_home({"logs", "profiles"}); }
std::expected<fs::path, NoHomeError> downloads_dir() { return under_home({"downloads"}); }
std::expected<fs::path, NoHomeError> get_projects_dir() { return under_home({"projects"}); }

std::expected<void, WriteError> write_atomic(const fs::path& target, std::string_view bytes) {
    return atomic_file::replace_file(target, bytes, {.mode = 0666, .stale_sibling = legacy_tmp_sibling(target)});
}

std::expected<void, WriteError> write_atomic_0600(const fs::path& target, std::string_view bytes) {
    return atomic_file::replace_file(target, bytes,
                                     {.mode = 0600, .exact_mode = true, .stale_sibling = legacy_tmp_sibling(target)});
}

std::size_t remove_stale_temporaries() {
    auto dir = vostrelle_dir();
    if (!dir) return 0;
    return atomic_file::remove_stale_tmp_siblings(*dir, atomic_file::Legacy::Remove);
}

std::expected<fs::path, std::string> validate_user_path(std::string_view text) {
    fs::path path{std::string(text)};
    // No tilde is expanded, so "~/x" counts as relative and is refused here.
    if (!path.is_absolute()) return std::unexpected(fmt::format("Path must be absolute: {}", text));
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("Path does not exist or is inaccessible: {} ({})", text, ec.message()));
    return resolved;
}

}  // namespace vo::foundation::paths
