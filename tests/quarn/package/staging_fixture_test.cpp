// The staging, scripts and operators sections of one manifest are written
// back exactly as a canonical file holds them.

#include "quarn/package/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quarn::package;

TEST(ManifestSections, CanonicalStagingScriptsOperatorsRoundTripByteForByte) {
    const auto path = std::filesystem::path(VO_SOURCE_DIR) / "tests/quarn/package/fixtures/staging/full.toml";
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();

    auto m = PackageManifest::from_path(path);
    ASSERT_TRUE(m) << m.error().message();
    TomlEmitter doc;
    write_package_info(doc, m->package);
    write_stage(doc, m->stage);
    write_scripts(doc, m->scripts);
    write_operators(doc, m->operators);
    EXPECT_EQ(doc.finish(), text.str());
}
