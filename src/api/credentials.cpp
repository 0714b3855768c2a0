/*
 * Reads, writes and deletes the stored session record, keeping nothing in memory between calls.
 * Reads go through read_stored, which separates three outcomes: no file, a file that could not be
 * read, and a file whose text is not a record. require_credentials turns a missing record into an
 * error, while current_user_id treats a missing or unparsable one as nobody signed in. Functions
 * that change the file hold store_mutex; plain reads do not take it, so renew_stored_credentials
 * can read while holding it.
 */
#include "api/credentials.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include <limits>
#include <mutex>
#include <system_error>

namespace vo::api {
namespace json = foundation::json;

namespace {

// Stores, renewals and sign-outs of this process take turns, so a refresh that
// finishes after a sign-out cannot write the session back.
std::mutex& store_mutex() {
    // A function-local static is built on first use, and the language makes that first use
    // thread-safe. It orders threads of this process only; another process is not held back.
    static std::mutex m;
    return m;
}

// The caller must already hold store_mutex. It is a plain std::mutex that cannot be locked twice
// by one thread, so renew_stored_credentials calls this and not store_credentials_internal.
std::expected<void, std::string> store_locked(const Credentials& credentials) {
    std::string text;
    try {
        // dump() throws when a string is not valid UTF-8, for example a bad byte in a user name.
        // Building the text first means such a failure leaves the file untouched.
        text = credentials_to_text(credentials);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to serialize credentials: {}", e.what()));
    }
    auto path = credentials_file_path();
    if (!path) return std::unexpected(path.error());
    if (auto written = foundation::paths::write_atomic_0600(*path, text); !written)
        return std::unexpected(fmt::format("Failed to write credentials file: {}", written.error().message()));
    return {};
}

}  // namespace

json::Result<void> read_json(const json::Value& v, CredentialsUser& out) {
    return json::read_struct(v, "CredentialsUser",
                             {json::field("id", out.id), json::field("email", out.email),
                              json::field("username", out.username), json::field("avatarUrl", out.avatar_url)});
}

// These keys must stay the same as the ones to_json writes, or a stored file could not be read
// back.
json::Result<void> read_json(const json::Value& v, Credentials& out) {
    return json::read_struct(v, "Credentials",
                             {json::field("accessToken", out.access_token),
                              json::field("refreshToken", out.refresh_token), json::field("expiresAt", out.expires_at),
                              json::field("tokenType", out.token_type), json::field("user", out.user)});
}

void to_json(nlohmann::ordered_json& j, const CredentialsUser& user) {
    j = nlohmann::ordered_json::object();
    j["id"] = user.id;
    j["email"] = user.email;
    // Both branches are wrapped in ordered_json because the conditional operator needs one common
    // type. The key is written even when the value is absent.
    j["username"] = user.username ? nlohmann::ordered_json(*user.username) : nlohmann::ordered_json(nullptr);
    j["avatarUrl"] = user.avatar_url ? nlohmann::ordered_json(*user.avatar_url) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const Credentials& credentials) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the file.
    j = nlohmann::ordered_json::object();
    j["accessToken"] = credentials.access_token;
    j["refreshToken"] = credentials.refresh_token;
    j["expiresAt"] = credentials.expires_at;
    j["tokenType"] = credentials.token_type;
    to_json(j["user"], credentials.user);
}

std::string credentials_to_text(const Credentials& credentials) {
    nlohmann::ordered_json j;
    to_json(j, credentials);
    return j.dump();
}

std::expected<std::filesystem::path, std::string> credentials_file_path() {
    auto dir = foundation::paths::vostrelle_dir();
    if (!dir) return std::unexpected(dir.error().message());
    return *dir / "credentials.json";
}

namespace {

struct ReadFailure {
    bool damaged = false;  // read whole, but not a record
    std::string message;
};

// not_a_directory means that a parent in the path is itself a file, so nothing can exist below it;
// that counts as missing too.
bool is_missing(std::error_code ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Only a file that is not there is "signed out": one that cannot be examined
// or read for another reason (out of descriptors, no permission) is a failure.
std::expected<std::optional<Credentials>, ReadFailure> read_stored() {
    auto path = credentials_file_path();
    if (!path) return std::unexpected(ReadFailure{false, path.error()});
    const auto read_failure = [](std::error_code ec) {
        return ReadFailure{false, fmt::format("Failed to read credentials file: {}", ec.message())};
    };
    std::error_code ec;
    (void)std::filesystem::status(*path, ec);
    // A missing file also sets ec, so it has to be told apart before the error is reported as a
    // failure.
    if (ec) {
        if (is_missing(ec)) return std::optional<Credentials>{};
        return std::unexpected(read_failure(ec));
    }
    auto bytes = foundation::read_regular_file(*path, foundation::kTextFileBound);
    if (!bytes) {
        // Removed by a sign-out between the two steps.
        if (is_missing(bytes.error())) return std::optional<Credentials>{};
        return std::unexpected(read_failure(bytes.error()));
    }
    // Only this step sets damaged to true: the bytes arrived but did not parse. Path and read
    // errors leave it false, and current_user_id relies on that difference.
    auto parsed = json::read_text<Credentials>(*bytes);
    if (!parsed)
        return std::unexpected(
            ReadFailure{true, fmt::format("Failed to parse credentials: {}", parsed.error().to_string())});
    return std::optional<Credentials>(std::move(*parsed));
}

}  // namespace

// Drops the damaged flag, so callers see an unparsable file and an unreadable one alike, as an
// error message.
std::expected<std::optional<Credentials>, std::string> read_credentials_internal() {
    auto stored = read_stored();
    if (!stored) return std::unexpected(std::move(stored.error().message));
    return std::move(*stored);
}

std::expected<void, std::string> store_credentials_internal(const Credentials& credentials) {
    std::lock_guard lock(store_mutex());
    return store_locked(credentials);
}

std::expected<Credentials, model::AppError> require_credentials() {
    // Two layers are unwrapped: the outer expected holds a read failure, the inner optional is
    // empty when signed out.
    auto stored = read_credentials_internal();
    if (!stored) return std::unexpected(model::AppError(model::ErrorCode::InternalError, stored.error()));
    if (!*stored) return std::unexpected(model::AppError(model::ErrorCode::Unauthorized, "Not authenticated", 401));
    return std::move(**stored);
}

std::expected<std::optional<std::string>, model::AppError> current_user_id() {
    auto stored = read_stored();
    if (!stored) {
        // A damaged file stays "signed out" for those who only ask whose
        // projects to show; a sign-in or sign-out replaces it.
        if (stored.error().damaged) return std::optional<std::string>{};
        return std::unexpected(model::AppError(model::ErrorCode::InternalError, std::move(stored.error().message)));
    }
    if (!*stored) return std::optional<std::string>{};
    return std::optional<std::string>((*stored)->user.id);
}

// The callback runs while store_mutex is held. It must not call a function here that stores,
// renews or removes credentials, since that would lock the mutex again on the same thread, and
// other threads wait for as long as it runs. If it throws, the guard unlocks and nothing is
// written.
std::expected<bool, std::string> renew_stored_credentials(const std::function<Credentials(const Credentials&)>& renew) {
    std::lock_guard lock(store_mutex());
    auto stored = read_credentials_internal();
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return false;
    if (auto written = store_locked(renew(**stored)); !written) return std::unexpected(written.error());
    return true;
}

std::expected<void, std::string> remove_credentials_file() {
    std::lock_guard lock(store_mutex());
    auto path = credentials_file_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is removed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return {};
    // remove returns false with a clear ec when the file vanished after the check; that is
    // success, so only a set ec is reported.
    if (!std::filesystem::remove(*path, ec) && ec)
        return std::unexpected(fmt::format("Failed to remove credentials file: {}", ec.message()));
    return {};
}

std::int64_t saturating_expiry(std::int64_t now_seconds, std::int64_t expires_in) {
    std::int64_t sum = 0;
    // A sum can only overflow when both values have the same sign, so the sign of expires_in tells
    // which end was passed. With now 1000 and expires_in at the 64-bit maximum the result is that
    // maximum; with 1000 and 3600 it is 4600.
    if (__builtin_add_overflow(now_seconds, expires_in, &sum))
        return expires_in > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

std::int64_t unix_now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vo::api
