#pragma once
// A signed-in user in a temp home, the product's web service with its
// registry (which, like the real one, wants the user's token) and a host for
// package archives.

#include "quarn/core/pack/zip_writer.hpp"
#include "support/archive_host.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vo::test {

inline std::string package_manifest(std::string_view path, std::string_view version, std::string_view extra = "") {
    return fmt::format("[package]\npath = \"{}\"\nname = \"N\"\nversion = \"{}\"\n{}", path, version, extra);
}

// A package archive holding quarn.toml and one asset.
inline std::string package_zip(const std::filesystem::path& scratch, std::string_view path, std::string_view version,
                               std::string_view extra = "") {
    const auto file = scratch / fmt::format("{}-{}.zip", std::string(path).replace(path.find('/'), 1, "-"), version);
    std::filesystem::create_directories(scratch);
    auto zip = quarn::core::ZipWriter::create(file);
    EXPECT_TRUE(zip);
    EXPECT_TRUE(zip->start_entry("quarn.toml", 0644));
    EXPECT_TRUE(zip->write_entry(package_manifest(path, version, extra)));
    EXPECT_TRUE(zip->start_entry("otls/a.hda", 0644));
    EXPECT_TRUE(zip->write_entry("hda"));
    EXPECT_TRUE(zip->finish());
    return read_file(file);
}

class QuarnTest : public ::testing::Test {
protected:
    TempHome home;
    FakeWebService web;
    FakeRegistry product{web, "/v1/registry", Auth::Bearer};
    ArchiveHost host;

    void SetUp() override { ASSERT_TRUE(sign_in(web)); }

    std::filesystem::path store_dir() const { return home.home() / ".quarn" / "packages"; }

    // Publishes `path`@`version` with an archive on the host.
    void publish(std::string_view path, std::string_view version, std::string_view extra = "") {
        const auto name = fmt::format("{}-{}.zip", std::string(path).replace(path.find('/'), 1, "-"), version);
        const auto url = host.put(name, package_zip(home.root() / "zips", path, version, extra));
        product.publish({.name = std::string(path), .vers = std::string(version), .dl = url});
    }

    // A package laid out in the store as an install leaves it.
    void install(std::string_view path, std::string_view version, std::string_view extra = "") {
        const auto slug = path.substr(path.find('/') + 1);
        write_file(store_dir() / fmt::format("{}@{}", slug, version) / "quarn.toml",
                   package_manifest(path, version, extra));
    }
};

}  // namespace vo::test
