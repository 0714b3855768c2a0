/*
 * Turns the steps of a dev build into numbered records and delivers each to the build log, the
 * in-memory buffer and the UI events, as far as the channel has them. The free functions take a
 * number from the buffer, store the record there and only then emit it, so a console that answers
 * an event by asking for a snapshot already finds that record. The buffer guards the counter and
 * the current build with one mutex. A build calls record_start first, then emit_line repeatedly,
 * then finish; a launch error may follow.
 */
#include "commands/launch/dev_build/console.hpp"

#include "commands/launch/launch_log.hpp"
#include "foundation/events.hpp"
#include "foundation/io/write_all.hpp"
#include "foundation/json/json_writer.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vo::commands::launch::dev_build {

namespace log = foundation::log;
using model::AppError;
using model::ErrorCode;

namespace {

constexpr std::string_view kDevConsoleTarget = "vostrelle_desktop_lib::launch::dev_build";

// Walks the record's own fields() list and inserts each value under its key. The ordered JSON type
// keeps insertion order, so reordering fields() changes the output.
template <typename T>
nlohmann::ordered_json in_field_order(const T& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    foundation::json::for_each_key<T>([&](const auto& entry) {
        out[std::string(entry.key)] = nlohmann::ordered_json(foundation::json::write_value(record.*entry.member));
    });
    return out;
}

// Keeps the key present with null instead of dropping it, so readers see the same shape at every
// stage of a build.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& record) {
    return record ? in_field_order(*record) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void DevBuildStart::write_json(nlohmann::ordered_json& out) const { out = in_field_order(*this); }
void DevBuildLine::write_json(nlohmann::ordered_json& out) const { out = in_field_order(*this); }
void DevBuildOutcome::write_json(nlohmann::ordered_json& out) const { out = in_field_order(*this); }
void DevBuildLaunchError::write_json(nlohmann::ordered_json& out) const { out = in_field_order(*this); }

nlohmann::ordered_json to_json(const DevBuildOutcome& outcome) { return in_field_order(outcome); }

// Before the first build this gives null for start, outcome and launchError and an empty array for
// lines.
nlohmann::ordered_json to_json(const DevBuildSnapshot& snapshot) {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const auto& line : snapshot.lines) lines.push_back(in_field_order(line));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["start"] = or_null(snapshot.start);
    out["lines"] = std::move(lines);
    out["outcome"] = or_null(snapshot.outcome);
    out["launchError"] = or_null(snapshot.launch_error);
    return out;
}

// Increments first, so numbering starts at 1 and 0 can stand for a record that was never numbered.
std::uint32_t DevBuildBuffer::next_seq() {
    std::lock_guard lock(mutex_);
    return ++counter_;  // wraps at 2^32
}

// Replaces the whole snapshot but leaves the counter alone: if the last build ended at 41, this
// start can carry 42 and still sorts after it.
void DevBuildBuffer::begin(const DevBuildStart& start) {
    std::lock_guard lock(mutex_);
    current_ = DevBuildSnapshot{start, {}, std::nullopt, std::nullopt};
}

// Lines pile up without a limit until the next begin, so memory use follows the output of the
// current build.
void DevBuildBuffer::add_line(const DevBuildLine& line) {
    std::lock_guard lock(mutex_);
    current_.lines.push_back(line);
}

void DevBuildBuffer::set_outcome(const DevBuildOutcome& outcome) {
    std::lock_guard lock(mutex_);
    current_.outcome = outcome;
}

// Leaves the outcome in place, so a snapshot can hold a successful build and a launch error
// together.
void DevBuildBuffer::set_launch_error(const DevBuildLaunchError& error) {
    std::lock_guard lock(mutex_);
    current_.launch_error = error;
}

// Returns a full copy made under the lock, so the caller can serialize it while lines are still
// being added.
DevBuildSnapshot DevBuildBuffer::snapshot() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::uint32_t next_seq(const DevBuildChannel& channel) {
    return channel.buffer != nullptr ? channel.buffer->next_seq() : 0;
}

// Writes the number into the caller's record, which is why start is not const; the buffered and
// the emitted copy then agree.
void record_start(const DevBuildChannel& channel, DevBuildStart& start) {
    start.seq = next_seq(channel);
    if (channel.buffer != nullptr) channel.buffer->begin(start);
    if (channel.events != nullptr) foundation::events::emit_event(*channel.events, start);
}

// Expects text without a line end, since one is appended for the log while the record keeps the
// text as given.
void emit_line(const DevBuildChannel& channel, const BuildLog& log, std::string_view stream, std::string_view text) {
    std::string entry(text);
    entry += '\n';
    // A failed write costs only the log entry; the line is still numbered, kept and emitted, and
    // the build goes on.
    if (!foundation::write_all(log.file.get(), entry)) {
        log::warn(kDevConsoleTarget, "dev-build: failed to write build log: {}", std::strerror(errno));
    }
    // Numbered before it is stored: one task emitting a build's lines keeps
    // the buffer in number order.
    DevBuildLine line{std::string(stream), std::string(text), next_seq(channel)};
    if (channel.buffer != nullptr) channel.buffer->add_line(line);
    if (channel.events != nullptr) foundation::events::emit_event(*channel.events, std::move(line));
}

DevBuildOutcome finish(const DevBuildChannel& channel, const BuildLog& log, std::uint64_t packages_built,
                       std::optional<std::string> failed_package, bool success) {
    (void)foundation::write_all(log.file.get(), fmt::format("=== build {} ===\n", success ? "succeeded" : "FAILED"));
    // Members are initialized in order, so the number is drawn last. The path is converted lossily
    // because file names need not be UTF-8, while the record is sent as JSON.
    DevBuildOutcome outcome{true,
                            success,
                            packages_built,
                            std::move(failed_package),
                            foundation::utf8::from_lossy(log.path.native()),
                            next_seq(channel)};
    if (channel.buffer != nullptr) channel.buffer->set_outcome(outcome);
    if (channel.events != nullptr) foundation::events::emit_event(*channel.events, outcome);
    return outcome;
}

// Has no log parameter: the message reaches only the buffer and the events, not the build log.
void emit_dev_build_launch_error(const DevBuildChannel& channel, std::string message) {
    DevBuildLaunchError error{std::move(message), next_seq(channel)};
    if (channel.buffer != nullptr) channel.buffer->set_launch_error(error);
    if (channel.events != nullptr) foundation::events::emit_event(*channel.events, std::move(error));
}

std::expected<BuildLog, AppError> rotate_and_open_build_log(std::string_view project_id, std::string_view profile) {
    auto opened = rotate_and_open_project_log(
        {.folder = "build", .name = "build log", .dir_name = "build log dir", .log_target = kDevConsoleTarget},
        project_id);
    // No header is written when opening fails, and the caller gets the error unchanged.
    if (!opened) return std::unexpected(opened.error());
    (void)foundation::write_all(opened->file.get(), fmt::format("=== dev-package build (profile: {}) ===\n", profile));
    // Hands the open descriptor to the caller; the log stays writable for as long as the returned
    // BuildLog lives.
    return BuildLog{std::move(opened->path), std::move(opened->file)};
}

}  // namespace vo::commands::launch::dev_build
