#pragma once
// SideFX's Houdini builds as the web service relays them, the download link of
// one build, and the progress event of a build's download or installation.

#include "foundation/json/json_reader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::api {

// One Houdini build within a version series.
struct SideFxBuild {
    std::string build;
    std::string date;
    std::string release;
    std::string status;
    friend bool operator==(const SideFxBuild&, const SideFxBuild&) = default;
};

// The builds of one major.minor series.
struct SideFxVersionGroup {
    std::optional<std::string> python_version;  // null for a series the service does not know yet
    std::vector<SideFxBuild> builds;
    friend bool operator==(const SideFxVersionGroup&, const SideFxVersionGroup&) = default;
};

// GET /v1/houdini/builds.
struct SideFxBuildsResponse {
    std::map<std::string, SideFxVersionGroup> versions;  // series key -> group; order carries no meaning
    std::string platform;
    std::string cached_at;
};

// GET /v1/houdini/download-url; snake_case keys, read only.
struct SideFxDownloadInfo {
    std::string download_url;
    std::string filename;
    std::string hash;  // the installer's MD5
    std::uint64_t size = 0;
    std::optional<std::string> pdb_download_url;
};

foundation::json::Result<void> read_json(const foundation::json::Value& v, SideFxBuild& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, SideFxVersionGroup& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, SideFxBuildsResponse& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, SideFxDownloadInfo& out);

[[nodiscard]] nlohmann::ordered_json to_json(const SideFxBuild& build);
[[nodiscard]] nlohmann::ordered_json to_json(const SideFxVersionGroup& group);
[[nodiscard]] nlohmann::ordered_json to_json(const SideFxBuildsResponse& response);

// The form `AppErrorDetails::HoudiniBuildUnavailable::available_builds` holds:
// exactly "build", "date", "release", "status".
[[nodiscard]] nlohmann::json to_error_json(const SideFxBuild& build);
[[nodiscard]] std::vector<nlohmann::json> to_error_json(const std::vector<SideFxBuild>& builds);

// "SideFxBuild { build: \"…\", date: \"…\", release: \"…\", status: \"…\" }"
[[nodiscard]] std::string debug_string(const SideFxBuild& build);

// Progress of a Houdini build's (or its debug symbols') download or install.
struct SideFxProgressEvent {
    static constexpr std::string_view kTypeName = "SideFxProgressEvent";
    static constexpr std::string_view kName = "side-fx-progress-event";

    std::string download_id;
    std::string phase;
    double progress = 0.0;  // percent, 0 to 100
    std::uint64_t bytes_downloaded = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> message;  // the key is left out when absent

    // received ÷ total × 100, and 0 when the total is 0 (unknown).
    [[nodiscard]] static double percent(std::uint64_t received, std::uint64_t total);
    // A "downloading" report of `received` of `total` bytes.
    [[nodiscard]] static SideFxProgressEvent downloading(std::string download_id, std::uint64_t received,
                                                         std::uint64_t total,
                                                         std::optional<std::string> message = std::nullopt);

    void write_json(nlohmann::ordered_json& out) const;
};

// Limits running "downloading" reports to one per interval, counted from the
// start of the body and then from the last report that went out.
class ProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{100};

    explicit ProgressThrottle(Clock::time_point start = Clock::now(), std::chrono::milliseconds interval = kInterval)
        : last_(start), interval_(interval) {}

    // True, and restarts the interval, when at least one interval (in whole
    // milliseconds) has passed since the last report.
    [[nodiscard]] bool ready(Clock::time_point now = Clock::now());

private:
    Clock::time_point last_;
    std::chrono::milliseconds interval_;
};

}  // namespace vo::api
