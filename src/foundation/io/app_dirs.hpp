#pragma once
// The application's home directory ~/.vostrelle, its fixed sub-folders, the
// atomic file writes for the application's own files, and the check of a path
// that the user typed or picked.

#include "foundation/io/atomic_file.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vo::foundation::paths {

// The value of HOME exactly as set (possibly empty); none when unset.
[[nodiscard]] std::optional<std::filesystem::path> home_from_env();

// The current account's home folder from the system's user database; none when
// the account has no entry or an empty one.
[[nodiscard]] std::optional<std::filesystem::path> account_home();

// The user's home: HOME when set and not empty, otherwise the account's home;
// none when neither gives a path.
[[nodiscard]] std::optional<std::filesystem::path> user_home_dir();

// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute
// path (the base directory rules ignore a relative one), else ~/.config.
[[nodiscard]] std::optional<std::filesystem::path> user_config_dir();

// Neither HOME nor the account gives a home folder. The application reports
// it as a filesystem_error with `message()`.
struct NoHomeError {
    [[nodiscard]] std::string message() const { return "Could not resolve home directory"; }
};

// ~/.vostrelle; only computes the path. Fails when there is no home.
[[nodiscard]] std::expected<std::filesystem::path, NoHomeError> vostrelle_dir();

// Sub-folders of vostrelle_dir(); nothing is created.
[[nodiscard]] std::expected<std::filesystem::path, NoHomeError> archives_dir();
[[nodiscard]] std::expected<std::filesystem::path, NoHomeError> logs_dir();
[[nodiscard]] std::expected<std::filesystem::path, NoHomeError> profiles_dir();  // logs/profiles
[[nodiscard]] std::expected<std::filesystem::path, NoHomeError> downloads_dir();
[[nodiscard]] std::expected<std::filesystem::path, NoHomeError> get_projects_dir();

using WriteError = atomic_file::WriteError;

// Replaces `target` through a temporary sibling and a rename, creating missing
// parent folders. The target takes the default file mode (0666 less umask).
// For the program's own folders only: an older writer's fixed "<name>.tmp"
// beside the target is removed too. In a folder another program owns, write
// with atomic_file::replace_file, which removes only its own temporary.
[[nodiscard]] std::expected<void, WriteError> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// As write_atomic, but the temporary sibling is created with mode 0600 before
// any byte is written, so the contents are never readable by others at any
// moment, and the target ends with mode 0600 whatever its mode was before.
[[nodiscard]] std::expected<void, WriteError> write_atomic_0600(const std::filesystem::path& target,
                                                                std::string_view bytes);

// Removes the temporary siblings that atomic writes into ~/.vostrelle left
// when the application died mid-write (credentials.json's are stray copies
// of a secret), older versions' fixed "<name>.tmp" names included. Run at
// start-up before anything writes there; returns how many were removed.
std::size_t remove_stale_temporaries();

// The canonical form (absolute, links resolved) of a path the user gave, or
// "Path must be absolute: {}" / "Path does not exist or is inaccessible: {} ({})".
// A relative path is refused before any file-system access.
[[nodiscard]] std::expected<std::filesystem::path, std::string> validate_user_path(std::string_view text);

}  // namespace vo::foundation::paths
