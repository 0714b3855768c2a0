/*
 * Runs folder_to_reveal over a table of paths against real files in a temporary home, expecting
 * either the item's parent folder or one fixed refusal text.
 */
#include "app/opener.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(FolderToReveal, OpensTheHoldingFolderOfItemsInsideTheRootOnly) {
    vo::test::TempHome home;
    const fs::path logs = home.vostrelle() / "logs";
    vo::test::write_file(logs / "error-reports" / "report.zip", "zip");
    // Shares the leading characters "logs" with the root, so a plain string-prefix comparison
    // would wrongly accept it.
    vo::test::write_file(home.vostrelle() / "logs-other" / "x.txt", "x");
    vo::test::write_file(home.root() / "secret.txt", "s");
    // A path through this link reads as inside logs but resolves outside it, so the refusal
    // depends on following links.
    fs::create_directory_symlink(home.root(), logs / "escape");
    const std::string refused = "Only items inside the logs folder can be shown";
    const std::string reports = (logs / "error-reports").string();
    struct Case {
        std::string item;
        std::string want;
    };
    // The logs folder itself is refused, though its direct child yields logs. Going up three
    // levels from error-reports passes logs and ends in the parent of home.vostrelle().
    const Case cases[] = {
        {reports + "/report.zip", reports},
        {reports, logs.string()},
        {reports + "/../error-reports/report.zip", reports},
        {logs.string(), refused},
        {reports + "/missing.zip", refused},
        {(home.root() / "secret.txt").string(), refused},
        {logs.string() + "-other/x.txt", refused},
        {reports + "/../../../secret.txt", refused},
        {(logs / "escape" / "secret.txt").string(), refused},
        {"error-reports/report.zip", refused},
        {"", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        auto folder = vo::app::folder_to_reveal(logs, c.item);
        // Folder and error are compared as text, so one want column serves both outcomes.
        EXPECT_EQ(folder ? *folder : folder.error(), c.want);
    }
}
