#pragma once
// sessions.json in ~/.vostrelle: a snapshot of the registry (no tokens), read
// once at start-up by the reaper and replaced whole on every save.

#include "session/model.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vo::session::persist {

[[nodiscard]] std::optional<std::filesystem::path> sessions_path();

// The file's exact text for these records (two-space indented array).
[[nodiscard]] std::string render(const std::vector<Session>& records);

// Writes the records atomically with mode 0600; failures are logged only.
void save(const std::vector<Session>& records);

// The records in the file; empty (and logged) when missing, unreadable or corrupt.
[[nodiscard]] std::vector<Session> load();

}  // namespace vo::session::persist
