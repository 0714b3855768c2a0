#pragma once
// Houdini's autosaves, scene backups and crash logs: found in its temporary
// folders and the backup folders of its per-version user folders, and
// recovered by copying one to a new file beside it. Nothing is overwritten,
// and the file copied is never changed, moved or removed.

#include "foundation/json/fields.hpp"
#include "model/app_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vo::session::recovery {

struct RecoveryCandidate {
    std::string path;
    std::string modified;  // RFC 3339 UTC, "" when the system reports no time
    std::uint64_t size_bytes = 0;
    std::string kind;  // "autosave", "backup" or "crash"

    static constexpr std::string_view kTypeName = "RecoveryCandidate";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{
            json::key("path", &RecoveryCandidate::path),
            json::key("modified", &RecoveryCandidate::modified),
            json::key("sizeBytes", &RecoveryCandidate::size_bytes),
            json::key("kind", &RecoveryCandidate::kind),
        };
    }
};

// Every candidate of every root, newest first. Never fails.
[[nodiscard]] std::vector<RecoveryCandidate> scan();

// The kind of a file by its name, or "" when it is no candidate.
[[nodiscard]] std::string classify(std::string_view file_name);

// Copies the candidate at `path` (exactly as the scan spells it) to
// "{stem}-recovered-{unix seconds}.{ext}" beside it; returns the copy's path.
[[nodiscard]] std::expected<std::string, model::AppError> recover_copy(const std::string& path);

}  // namespace vo::session::recovery
