/*
 * Checks that text put into a request path or query stays inside its own segment or parameter. A
 * single table covers the two encoders, encode and encode_package_path, and then the paths
 * builders, whose expected results show the same escaping in full routes.
 */
#include "api/encoding.hpp"
#include "api/endpoints.hpp"

#include <gtest/gtest.h>

namespace vo::api {
namespace {

TEST(PathEncoding, ValuesNeverChangeTheRoute) {
    struct Case {
        std::string got;
        std::string_view want;
    };
    // Dots are escaped when they are the whole value, since "." and ".." are path steps that URL
    // handling may resolve away; "..." and the dots in "../x" stay. A package path keeps its first
    // slash as the separator and escapes later ones, so "alice/to ols/../x" has the name
    // "to%20ols%2F..%2Fx". For storage, no organization omits the parameter while an empty one
    // sends it blank. The Houdini builders instead drop an empty or "personal" organization, and
    // only_production appears just when false.
    const Case cases[] = {
        {encode("a-Z_0.9~"), "a-Z_0.9~"},
        {encode("Acme Studio"), "Acme%20Studio"},
        {encode("../x?y=1&z#f"), "..%2Fx%3Fy%3D1%26z%23f"},
        {encode("1.0+build"), "1.0%2Bbuild"},
        {encode("."), "%2E"},
        {encode(".."), "%2E%2E"},
        {encode("..."), "..."},
        {encode_package_path("../x"), "%2E%2E/x"},
        {encode("é"), "%C3%A9"},
        {encode_package_path("alice/tools"), "alice/tools"},
        {encode_package_path("alice/to ols/../x"), "alice/to%20ols%2F..%2Fx"},
        {paths::organization_teams("acme/../admin"), "/v1/organizations/acme%2F..%2Fadmin/teams"},
        {paths::team_member("acme", "fx", "u?1"), "/v1/organizations/acme/teams/fx/members/u%3F1"},
        {paths::team_members_with_available("acme", "fx"), "/v1/organizations/acme/teams/fx/members?include=available"},
        {paths::storage(std::nullopt), "/v1/storage"},
        {paths::storage(std::string()), "/v1/storage?organization="},
        {paths::storage(std::string("Acme Studio")), "/v1/storage?organization=Acme%20Studio"},
        {paths::storage_upload("s 1", "pkg.zip", "application/zip"),
         "/v1/storage/s%201/upload?filename=pkg.zip&contentType=application%2Fzip"},
        {paths::project_image_download(paths::ProjectImage::Banner, "banners/u1/a.png"),
         "/v1/user/projects/banner-download?key=banners%2Fu1%2Fa.png"},
        {paths::creator_packages_page(std::nullopt, 1, 100), "/v1/creator/packages?page=1&limit=100"},
        {paths::creator_packages_page(std::string(), 2, 100), "/v1/creator/packages?organization=&page=2&limit=100"},
        {paths::creator_package_version("alice/tools", "v 1"), "/v1/creator/packages/alice/tools/versions/v%201"},
        {paths::houdini_builds({.version = "20.5", .only_production = false, .organization = "Acme Co"}),
         "/v1/houdini/builds?platform=macosx&version=20.5&only_production=false&organization=Acme%20Co"},
        {paths::houdini_builds({.only_production = true, .organization = "personal"}),
         "/v1/houdini/builds?platform=macosx"},
        {paths::houdini_download_url(
             {.product = "houdini", .version = "20.5", .build = "370", .organization = std::string()}),
         "/v1/houdini/download-url?product=houdini&version=20.5&build=370&platform=macosx"},
    };
    // A mismatch does not stop the loop, so one run lists every wrong row.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vo::api
