// Dev-package overrides on a real database in a temporary home.

#include "commands/authoring/dev_packages.hpp"
#include "db/db.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vo::commands::authoring {
namespace {

// Tries a list of malformed package names and then two well-formed ones against a fresh database.
// The folder and the project are the same valid ones throughout, so the name is the sole possible
// cause of a refusal.
TEST(DevPackages, ANameThatIsNotAPackageNameIsRefusedWhenAdded) {
    vo::test::TempHome home;
    ASSERT_TRUE(db::initialize_db().has_value());
    auto conn = db::open_connection();
    ASSERT_TRUE(conn.has_value());
    // The overrides below are added to and listed for project p1, so its row goes in first.
    ASSERT_TRUE(conn->execute("INSERT INTO projects (id, name, houdini_version, last_used, created_at, updated_at) "
                              "VALUES ('p1', 'P', '20.5', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', "
                              "'2026-01-01T00:00:00Z')")
                    .has_value());
    const std::string folder = home.root().string();
    // The explicit length of 5 keeps the NUL and the x after it; built from the literal alone, the
    // string would end at "nul" and test an ordinary name.
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "../../etc", "acme/..", "a/b/c", "/abs", "acme/", "back\\slash",
                                  std::string("nul\0x", 5), "line\nbreak"}) {
        SCOPED_TRACE(bad);
        auto added = add_dev_package(bad, folder, "p1");
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().code, model::ErrorCode::ValidationError);
        EXPECT_TRUE(added.error().message.starts_with("Invalid dev package name '")) << added.error().message;
    }
    // Checks that a refusal leaves nothing behind, which also makes the count of 2 below exact.
    EXPECT_TRUE(list_dev_packages("p1").value().empty());
    for (const std::string& good : std::vector<std::string>{"wave-tools", "acme/wave-tools"})
        EXPECT_TRUE(add_dev_package(good, folder, "p1"));
    EXPECT_EQ(list_dev_packages("p1").value().size(), 2u);
}

}  // namespace
}  // namespace vo::commands::authoring
