/*
 * Checks the two JSON package documents that a manifest generates for Houdini, the library form
 * and the native form. Manifests come from `sample.toml` on disk or from a TOML fragment parsed in
 * memory, and each one goes through both generators. The results are held against golden files,
 * then against single fields, and last against the error expected when a runtime condition cannot
 * be lowered.
 */
#include "quarn/package/houdini_package.hpp"
#include "quarn/package/manifest.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quarn::package;
namespace fs = std::filesystem;
using vo::test::read_file;

namespace {

const fs::path kHoudiniFixtures = fs::path(VO_SOURCE_DIR) / "tests/quarn/package/fixtures/houdini";

// The fixed path ends in `my-tool`, which gives the `my-tool` and `PKG_MY_TOOL` names expected
// below. A parse error is recorded as a failure and an empty manifest returned, so the caller
// never dereferences a missing result.
PackageManifest houdini_read(std::string_view sections) {
    auto m = manifest::parse_manifest_str(std::string(sections) +
                                          "\n[package]\npath = \"studio/my-tool\"\nname = \"T\"\nversion = \"1.0\"\n");
    EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
    return m ? *m : PackageManifest{};
}

}  // namespace

// Set VO_UPDATE_FIXTURES=1 to rewrite the golden files (then review the diff).
TEST(HoudiniPackageFiles, SampleMatchesGoldenFilesInBothVariants) {
    auto m = PackageManifest::from_path(kHoudiniFixtures / "sample.toml");
    ASSERT_TRUE(m) << m.error().message();
    const auto library = m->generate_houdini_package();
    ASSERT_TRUE(library);
    const auto native = m->generate_houdini_native_package();
    ASSERT_TRUE(native) << native.error();
    EXPECT_EQ(native->first, "my-tool.json");
    // Update mode returns before the comparisons, so such a run passes whatever the generated text
    // is. Binary mode keeps the newlines as generated on every platform.
    if (std::getenv("VO_UPDATE_FIXTURES") != nullptr) {
        std::ofstream(kHoudiniFixtures / "sample.library.json", std::ios::binary) << library->to_json_text();
        std::ofstream(kHoudiniFixtures / "sample.native.json", std::ios::binary) << native->second.to_json_text();
        return;
    }
    EXPECT_EQ(library->to_json_text(), read_file(kHoudiniFixtures / "sample.library.json"));
    EXPECT_EQ(native->second.to_json_text(), read_file(kHoudiniFixtures / "sample.native.json"));
}

TEST(HoudiniPackageFiles, EnableEnvAndRecommendsFollowTheManifest) {
    const auto bare = houdini_read("");
    const auto library = *bare.generate_houdini_package();
    // Without a `[compat]` range there is nothing to gate on, so `enable` stays unset.
    EXPECT_FALSE(library.enable);
    EXPECT_EQ(library.env->size(), 2U);
    const auto native = bare.generate_houdini_native_package()->second;
    EXPECT_FALSE(native.enable);
    EXPECT_FALSE(native.recommends);
    EXPECT_FALSE(native.requires_);
    ASSERT_EQ(native.env.size(), 1U);
    EXPECT_EQ(native.env[0], (HoudiniEnvMap{{"PKG_MY_TOOL", HoudiniEnvValue{"$HOUDINI_PACKAGE_PATH/my-tool"}}}));
    EXPECT_EQ(native.hpath, "$HOUDINI_PACKAGE_PATH/my-tool");
    EXPECT_EQ(native.name, "my-tool");

    const auto h21 = houdini_read("[compat]\nhoudini = \"^21\"\n");
    EXPECT_EQ(h21.generate_houdini_package()->enable, "houdini_version >= '21' and houdini_version < '22'");
    EXPECT_EQ(h21.generate_houdini_native_package()->second.enable,
              "houdini_version >= '21' and houdini_version < '22'");

    // Unset members are left out of the JSON, not written as null.
    EXPECT_EQ(HoudiniPackage{}.to_json_text(), "{}");
}

TEST(HoudiniPackageFiles, LoweringFailureFailsTheWholeDocument) {
    const auto m =
        houdini_read("[runtime.PY]\nmethod = \"set\"\nvalue = [{ when = { python = \"py3\" }, set = \"x\" }]\n");
    const auto library = m.generate_houdini_package();
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error().message(), "invalid python identifier: py3");
    EXPECT_EQ(m.generate_houdini_native_package().error(), "invalid python identifier: py3");
}
