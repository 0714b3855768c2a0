#pragma once
// The settings every project record carries with one meaning and one type,
// whether it is a personal project, its web-service copy, a team project, its
// cached copy or a request that creates one: the description, the platform,
// the three paths and the two images. Records embed it (as their base) so
// each field is declared once and read as `project.platform`.
//
//   struct Project : model::ProjectSettings { std::string id; ... };
//   project.platform = model::project::Platform::Linux;
//   model::project::parse_platform("Linux");  // Platform::Linux

#include "foundation/json/json_reader.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vo::model {

namespace project {

enum class Platform { Macos, Windows, Linux };

[[nodiscard]] std::string_view to_string(Platform platform);
// Ignores ASCII case, trims nothing; other text is a validation_error
// "Invalid platform '{}' (expected macos | windows | linux)".
[[nodiscard]] std::expected<Platform, AppError> parse_platform(std::string_view text);
// A JSON string read by parse_platform; any other type expects a string.
foundation::json::Result<void> read_json(const foundation::json::Value& v, Platform& out);

}  // namespace project

struct ProjectSettings {
    std::optional<std::string> description;
    std::optional<project::Platform> platform;
    std::optional<std::string> houdini_path;
    std::optional<std::string> scene_path;
    std::optional<std::string> hip_path;
    std::optional<std::string> banner_url;
    std::optional<std::string> splash_url;

    friend bool operator==(const ProjectSettings&, const ProjectSettings&) = default;
};

}  // namespace vo::model
