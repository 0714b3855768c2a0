/*
 * Drives clear_credentials in a temporary home with a tray callback that counts its calls or
 * fails, then checks the result, the callback and the disk. Removing the file comes first: if that
 * fails, the call returns the error and the callback does not run. With no file stored the
 * callback still runs, and its own failure does not change the successful result.
 */
#include "commands/auth/credential_store.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vo::commands::auth {
namespace {

// Holds no username or avatarUrl, two keys that a browser sign-in does write.
constexpr std::string_view kValid =
    R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"tokenType":"t","user":{"id":"u1","email":"e"}})";

TEST(SignOut, RemovesTheFileAndRebuildsTheTray) {
    test::TempHome home;
    int rebuilds = 0;
    TrayRebuild rebuild = [&]() -> std::expected<void, model::AppError> {
        ++rebuilds;
        return {};
    };

    ASSERT_TRUE(clear_credentials(rebuild));  // nothing stored: still a success
    EXPECT_EQ(rebuilds, 1);

    home.write(".vostrelle/credentials.json", kValid);
    ASSERT_TRUE(clear_credentials(rebuild));
    EXPECT_EQ(rebuilds, 2);
    EXPECT_FALSE(std::filesystem::exists(home.vostrelle() / "credentials.json"));
    // A missing file reads as no user rather than an error; value() would throw on an error.
    EXPECT_EQ(current_user_id().value(), std::nullopt);
}

TEST(SignOut, AFailedRebuildIsOnlyLogged) {
    test::TempHome home;
    home.write(".vostrelle/credentials.json", kValid);
    auto result = clear_credentials([]() -> std::expected<void, model::AppError> {
        return std::unexpected(model::AppError(model::ErrorCode::InternalError, "Tray lock: poisoned"));
    });
    EXPECT_TRUE(result);
    EXPECT_FALSE(std::filesystem::exists(home.vostrelle() / "credentials.json"));
}

TEST(SignOut, AFileThatCannotBeRemovedIsKeptAndTheTrayLeftAlone) {
    // A file's permissions would not stop root, so the test relies on the folder instead.
    test::TempHome home;
    // A non-empty folder in the file's place cannot be removed, even by root.
    home.write(".vostrelle/credentials.json/keep", "x");
    int rebuilds = 0;
    auto result = clear_credentials([&]() -> std::expected<void, model::AppError> {
        ++rebuilds;
        return {};
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, model::ErrorCode::InternalError);
    EXPECT_EQ(result.error().message, "Failed to remove credentials file: Directory not empty");
    EXPECT_EQ(rebuilds, 0);
    EXPECT_TRUE(std::filesystem::exists(home.vostrelle() / "credentials.json" / "keep"));
}

}  // namespace
}  // namespace vo::commands::auth
