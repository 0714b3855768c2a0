#pragma once
// The build console's side of a dev build: the four records the UI follows
// ("dev-build-start", "dev-build-line", "dev-build-outcome",
// "dev-build-launch-error"), the buffer that keeps the current build for a
// console that missed events, and the project's build log.
//
//   DevBuildChannel channel{&events, &buffer};
//   DevBuildStart start{2, "debug"};
//   record_start(channel, start);                    // numbered, buffer reset
//   emit_line(channel, log, "stdout", "compiling");  // log + buffer + event
//   auto outcome = finish(channel, log, 2, std::nullopt, true);
//
// Every record takes the next number of one counter that is never reset, so
// the console orders and de-duplicates what it replays and what it receives.

#include "foundation/io/unique_fd.hpp"
#include "foundation/json/fields.hpp"
#include "model/app_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vo::foundation::events {
class AppEvents;
}

namespace vo::commands::launch::dev_build {

struct DevBuildStart {
    std::uint64_t packages = 0;  // how many packages will be built
    std::string profile;
    std::uint32_t seq = 0;

    static constexpr std::string_view kTypeName = "DevBuildStart";
    static constexpr std::string_view kName = "dev-build-start";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("packages", &DevBuildStart::packages),
                          json::key("profile", &DevBuildStart::profile), json::key("seq", &DevBuildStart::seq)};
    }
    void write_json(nlohmann::ordered_json& out) const;
    friend bool operator==(const DevBuildStart&, const DevBuildStart&) = default;
};

struct DevBuildLine {
    std::string stream;  // "stdout", "stderr", or "info" for the build's own lines
    std::string text;    // without its line end
    std::uint32_t seq = 0;

    static constexpr std::string_view kTypeName = "DevBuildLine";
    static constexpr std::string_view kName = "dev-build-line";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("stream", &DevBuildLine::stream), json::key("text", &DevBuildLine::text),
                          json::key("seq", &DevBuildLine::seq)};
    }
    void write_json(nlohmann::ordered_json& out) const;
    friend bool operator==(const DevBuildLine&, const DevBuildLine&) = default;
};

// The end of a build, and the result of `build_dev_packages`. A build with
// nothing to build has `ran` false, `success` true and `seq` 0, and is never
// emitted.
struct DevBuildOutcome {
    bool ran = false;
    bool success = true;
    std::uint64_t packages_built = 0;
    std::optional<std::string> failed_package;
    std::optional<std::string> log_path;
    std::uint32_t seq = 0;

    static constexpr std::string_view kTypeName = "DevBuildOutcome";
    static constexpr std::string_view kName = "dev-build-outcome";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("ran", &DevBuildOutcome::ran),
                          json::key("success", &DevBuildOutcome::success),
                          json::key("packagesBuilt", &DevBuildOutcome::packages_built),
                          json::key("failedPackage", &DevBuildOutcome::failed_package),
                          json::key("logPath", &DevBuildOutcome::log_path),
                          json::key("seq", &DevBuildOutcome::seq)};
    }
    void write_json(nlohmann::ordered_json& out) const;
    friend bool operator==(const DevBuildOutcome&, const DevBuildOutcome&) = default;
};

// A dev launch failed after its build succeeded; `message` is the text the
// main window shows.
struct DevBuildLaunchError {
    std::string message;
    std::uint32_t seq = 0;

    static constexpr std::string_view kTypeName = "DevBuildLaunchError";
    static constexpr std::string_view kName = "dev-build-launch-error";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("message", &DevBuildLaunchError::message),
                          json::key("seq", &DevBuildLaunchError::seq)};
    }
    void write_json(nlohmann::ordered_json& out) const;
    friend bool operator==(const DevBuildLaunchError&, const DevBuildLaunchError&) = default;
};

// The buffered current build; the console applies start, lines, outcome.
struct DevBuildSnapshot {
    std::optional<DevBuildStart> start;
    std::vector<DevBuildLine> lines;
    std::optional<DevBuildOutcome> outcome;
    std::optional<DevBuildLaunchError> launch_error;

    static constexpr std::string_view kTypeName = "DevBuildSnapshot";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("start", &DevBuildSnapshot::start), json::key("lines", &DevBuildSnapshot::lines),
                          json::key("outcome", &DevBuildSnapshot::outcome),
                          json::key("launchError", &DevBuildSnapshot::launch_error)};
    }
    friend bool operator==(const DevBuildSnapshot&, const DevBuildSnapshot&) = default;
};

// All keys in the record's order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const DevBuildOutcome& outcome);
[[nodiscard]] nlohmann::ordered_json to_json(const DevBuildSnapshot& snapshot);

// The current build's records for the life of the process. Managed state;
// the lock is held only to number, copy or append, never while emitting.
class DevBuildBuffer {
public:
    [[nodiscard]] std::uint32_t next_seq();
    // Makes `start` the current build: its lines, outcome and launch error go.
    void begin(const DevBuildStart& start);
    void add_line(const DevBuildLine& line);
    void set_outcome(const DevBuildOutcome& outcome);
    void set_launch_error(const DevBuildLaunchError& error);
    [[nodiscard]] DevBuildSnapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    DevBuildSnapshot current_;
    std::uint32_t counter_ = 0;
};

// Where a build's records go. Without a buffer every number is 0 and nothing
// is kept; without events nothing is sent.
struct DevBuildChannel {
    const foundation::events::AppEvents* events = nullptr;
    DevBuildBuffer* buffer = nullptr;
};

// A project's open build log.
struct BuildLog {
    std::filesystem::path path;
    foundation::UniqueFd file;
};

[[nodiscard]] std::uint32_t next_seq(const DevBuildChannel& channel);

// Numbers `start`, makes it the buffer's build and emits "dev-build-start".
void record_start(const DevBuildChannel& channel, DevBuildStart& start);

// Writes the line to the log, keeps it and emits "dev-build-line".
void emit_line(const DevBuildChannel& channel, const BuildLog& log, std::string_view stream, std::string_view text);

// Writes the footer, keeps and emits the outcome, and returns it.
DevBuildOutcome finish(const DevBuildChannel& channel, const BuildLog& log, std::uint64_t packages_built,
                       std::optional<std::string> failed_package, bool success);

// A dev launch failed after its build: keeps and emits the message.
void emit_dev_build_launch_error(const DevBuildChannel& channel, std::string message);

// logs/build/build-<id>.log: the log before becomes "build-<id>.previous.log",
// the new one starts with "=== dev-package build (profile: <profile>) ===".
[[nodiscard]] std::expected<BuildLog, model::AppError> rotate_and_open_build_log(std::string_view project_id,
                                                                                 std::string_view profile);

}  // namespace vo::commands::launch::dev_build
