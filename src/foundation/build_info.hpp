#pragma once
// Facts fixed when the build is configured. CMake writes them into one
// generated source file, so changing one rebuilds that file alone.
//
//   log::info(target, "Vostrelle Desktop v{} starting", build_info::version());
//   std::string url(build_info::default_api_base_url());

#include <string_view>

namespace vo::foundation::build_info {

// The application's version ("0.49.3"), from the project's version in CMake.
[[nodiscard]] std::string_view version();
// The product's web service as configured (VO_API_BASE_URL_DEFAULT in CMake).
[[nodiscard]] std::string_view default_api_base_url();

}  // namespace vo::foundation::build_info
