#pragma once
// One local copy of a project's splash image in its folder, for Houdini's
// HOUDINI_SPLASH_FILE: "splash.<ext>" beside ".splash_url", the URL it was
// downloaded for. Reused while the project's splash URL is unchanged;
// otherwise fetched again through a presigned download URL from the service.
//
//   if (auto file = cache_splash_image(*project.splash_url, dir)) env["HOUDINI_SPLASH_FILE"] = file->string();
//   else log::warn(target, "Failed to cache image for splash screen: {}", file.error());

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vo::commands::launch {

// The cached image's path, or why it could not be had (a text: a launch only
// warns about it). Both files are replaced atomically. Blocks on the network.
[[nodiscard]] std::expected<std::filesystem::path, std::string> cache_splash_image(
    std::string_view splash_url, const std::filesystem::path& project_dir);

}  // namespace vo::commands::launch
