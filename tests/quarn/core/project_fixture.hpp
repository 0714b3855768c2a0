#pragma once
// A project folder in a throw-away home, with a store and configuration of
// its own, for tests of the project manager.
//
//   class ProjectSync : public quarn::test::ProjectTest {};
//   TEST_F(ProjectSync, ...) {
//       vo::test::write_file(root / "quarn.toml", quarn::test::manifest("me/project", "0.1.0"));
//       auto pm = open();
//   }

#include "quarn/core/project/project_manager.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace quarn::test {

class ProjectTest : public ::testing::Test {
protected:
    vo::test::TempHome home;
    std::shared_ptr<quarn::config::Config> config = [this] {
        auto c = std::make_shared<quarn::config::Config>();
        c->storage = quarn::config::StorageConfig::under(home.root() / "q");
        return c;
    }();
    std::shared_ptr<quarn::core::StorageManager> store =
        std::make_shared<quarn::core::StorageManager>(*quarn::core::StorageManager::create(config->storage));
    std::filesystem::path root = home.root() / "project";

    // The manager on `root`; a failure to create it fails the test.
    quarn::core::ProjectManager open() {
        auto pm = quarn::core::ProjectManager::create(root, store, config);
        EXPECT_TRUE(pm) << pm.error().message();
        return std::move(*pm);
    }
};

}  // namespace quarn::test
