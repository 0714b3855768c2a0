#pragma once
// The signed-in session: one small JSON file, ~/.vostrelle/credentials.json,
// read from disk at every use (no copy in memory) and always replaced whole,
// owner-only. The web service client reads it for every request and rewrites
// it after a token refresh; commands::auth offers the same functions to the
// rest of the application.

#include "foundation/json/json_reader.hpp"
#include "model/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vo::api {

struct CredentialsUser {
    std::string id;
    std::string email;
    std::optional<std::string> username;
    std::optional<std::string> avatar_url;

    friend bool operator==(const CredentialsUser&, const CredentialsUser&) = default;
};

struct Credentials {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at = 0;  // whole seconds since the Unix epoch, UTC
    std::string token_type;
    CredentialsUser user;

    friend bool operator==(const Credentials&, const Credentials&) = default;
};

foundation::json::Result<void> read_json(const foundation::json::Value& v, CredentialsUser& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, Credentials& out);

// Keys in the order accessToken, refreshToken, expiresAt, tokenType, user
// (id, email, username, avatarUrl); absent values as null.
void to_json(nlohmann::ordered_json& j, const CredentialsUser& user);
void to_json(nlohmann::ordered_json& j, const Credentials& credentials);
// The file's form: compact, no trailing newline.
[[nodiscard]] std::string credentials_to_text(const Credentials& credentials);

// ~/.vostrelle/credentials.json, or "Could not resolve home directory".
[[nodiscard]] std::expected<std::filesystem::path, std::string> credentials_file_path();

// The stored record; none when no file exists; "Failed to read credentials
// file: {}" or "Failed to parse credentials: {}" when it cannot be used (a
// file that cannot even be examined, other than a missing one, cannot be read).
[[nodiscard]] std::expected<std::optional<Credentials>, std::string> read_credentials_internal();

// Replaces the file (temporary sibling, mode 0600, rename); on failure the
// earlier file is kept: "Failed to serialize credentials: {}" or "Failed to
// write credentials file: {}".
[[nodiscard]] std::expected<void, std::string> store_credentials_internal(const Credentials& credentials);

// The stored record, or unauthorized "Not authenticated" (401) when signed
// out, or internal_error with the read message when the file is damaged.
[[nodiscard]] std::expected<Credentials, model::AppError> require_credentials();

// The stored user's id; none when signed out or the file is damaged
// (present but not a record). A file that is there but cannot be read (out
// of descriptors, a folder in its place) is internal_error with the read
// message: never mistaken for "signed out", whose listings would be empty.
[[nodiscard]] std::expected<std::optional<std::string>, model::AppError> current_user_id();

// Reads the stored record and stores what `renew` makes of it, with no other
// store or sign-out in between, so a session signed out meanwhile is never
// brought back. Returns false (and writes nothing) when nothing is stored.
[[nodiscard]] std::expected<bool, std::string> renew_stored_credentials(
    const std::function<Credentials(const Credentials&)>& renew);

// Removes the file when it exists; "Failed to remove credentials file: {}".
[[nodiscard]] std::expected<void, std::string> remove_credentials_file();

// now + seconds, held at the ends of the 64-bit range instead of overflowing.
[[nodiscard]] std::int64_t saturating_expiry(std::int64_t now_seconds, std::int64_t expires_in);

// The current UTC time in whole seconds since the Unix epoch.
[[nodiscard]] std::int64_t unix_now_seconds();

}  // namespace vo::api
