/*
 * Exercises how the sign-in record in credentials.json is stored, read back, demanded and removed.
 * Nearly every test sets up a test::TempHome and then works on the .vostrelle folder inside it,
 * either planting a file by hand or calling store_credentials_internal. The same file is then
 * looked at through three readers that disagree on purpose: read_credentials_internal gives the
 * raw outcome, require_credentials turns signed out into an error, and current_user_id gives an
 * optional id. Parse damage and read failure must stay apart, because current_user_id reports no
 * user for the first and an error for the second.
 */
#include "api/credentials.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace vo::api {
namespace {

using vo::test::read_file;

// The mask drops the file type, so a regular file with mode 0600 gives exactly 0600. A failed stat
// gives 0, which cannot pass for the 0600 the callers expect.
unsigned permission_bits(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Both literals join into one line of JSON with every user field filled. The expiry of 1 is long
// past, so each test that reads this record also shows that reading does not reject an expired
// sign-in.
constexpr std::string_view kValid =
    R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"tokenType":"Bearer",)"
    R"("user":{"id":"u1","email":"u1@example.com","username":"One","avatarUrl":"https://img/1.png"}})";

TEST(CredentialsFile, ReadsValidRecordsAndReportsDamagedOnes) {
    struct Case {
        std::string name;
        std::optional<std::string> contents;  // none: no file
        std::string want;                     // "" signed out, "user:<id>" signed in, else the read message
    };
    // The messages hold exact columns, so changing a key or value ahead of the damage moves the
    // number. In the text expiry case the 22 characters of the quoted date fill columns 51 to 72
    // and the message says 73; with 1.5 in columns 51 to 53 it says 54.
    const Case cases[] = {
        {"no file", std::nullopt, ""},
        {"complete", std::string(kValid), "user:u1"},
        {"expired long ago still counts", std::string(kValid), "user:u1"},
        {"extra key ignored",
         R"({"x":1,"accessToken":"a","refreshToken":"r","expiresAt":-5,"tokenType":"t","user":{"id":"u2","email":"e"}})",
         "user:u2"},
        {"empty file", "", "Failed to parse credentials: EOF while parsing a value at line 1 column 0"},
        {"empty object", "{}", "Failed to parse credentials: missing field `accessToken` at line 1 column 2"},
        {"user without email",
         R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"tokenType":"t","user":{"id":"u"}})",
         "Failed to parse credentials: missing field `email` at line 1 column 86"},
        {"expiry as text",
         R"({"accessToken":"a","refreshToken":"r","expiresAt":"2024-01-01T00:00:00Z","tokenType":"t","user":{"id":"u","email":"e"}})",
         R"(Failed to parse credentials: invalid type: string "2024-01-01T00:00:00Z", expected i64 at line 1 column 73)"},
        {"expiry with a fraction",
         R"({"accessToken":"a","refreshToken":"r","expiresAt":1.5,"tokenType":"t","user":{"id":"u","email":"e"}})",
         "Failed to parse credentials: invalid type: floating point `1.5`, expected i64 at line 1 column 54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        // No contents leaves the file out, while an empty string writes an empty file. The two
        // must differ: the first means signed out, the second is a parse error.
        if (c.contents) home.write(".vostrelle/credentials.json", *c.contents);
        auto read = read_credentials_internal();
        // Folds three outcomes into one string to compare: the error text, "user:" plus the id, or
        // "" when the read worked but found no record.
        std::string got = !read ? read.error() : *read ? "user:" + (*read)->user.id : "";
        EXPECT_EQ(got, c.want);

        auto required = require_credentials();
        auto user = current_user_id();
        // This holds for the damaged records too: a file that was read but did not parse still
        // gives a successful result, with no id in it.
        ASSERT_TRUE(user) << user.error().message;
        if (c.want.starts_with("user:")) {
            ASSERT_TRUE(required);
            // Skips the five characters of "user:", so "user:u2" is compared as "u2".
            EXPECT_EQ(*user, c.want.substr(5));
        } else {
            ASSERT_FALSE(required);
            EXPECT_FALSE(*user);
            // A missing file is a 401 Unauthorized, while a damaged one is an InternalError
            // carrying the read message unchanged. Comparing the JSON forms checks everything
            // to_json writes, not the message alone.
            auto expected = c.want.empty() ? model::AppError(model::ErrorCode::Unauthorized, "Not authenticated", 401)
                                           : model::AppError(model::ErrorCode::InternalError, c.want);
            EXPECT_EQ(model::to_json(required.error()), model::to_json(expected));
        }
    }
}

TEST(CredentialsFile, AFolderInItsPlaceIsAReadFailure) {
    test::TempHome home;
    // The path exists, so this must not be taken for a missing file, and the system's own reason
    // has to reach the message.
    std::filesystem::create_directories(home.vostrelle() / "credentials.json");
    auto read = read_credentials_internal();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Failed to read credentials file: Is a directory");
}

// Only a missing file is "signed out": a sign-in that cannot be read (a
// folder in its place here, out of descriptors in the field) fails whoever
// asks whose it is, instead of listing no one's projects.
TEST(CredentialsFile, AnUnreadableSignInIsAnErrorNotSignedOut) {
    test::TempHome home;
    std::filesystem::create_directories(home.vostrelle() / "credentials.json");
    auto user = current_user_id();
    ASSERT_FALSE(user);
    EXPECT_EQ(model::to_json(user.error()),
              model::to_json(
                  model::AppError(model::ErrorCode::InternalError, "Failed to read credentials file: Is a directory")));

    // Nor is a file that cannot even be examined: a link that leads to itself
    // fails the look before any read, for root too.
    std::filesystem::remove(home.vostrelle() / "credentials.json");
    // A relative target is resolved from the link's own folder, so the link names itself and
    // following it ends in the system's loop error.
    std::filesystem::create_symlink("credentials.json", home.vostrelle() / "credentials.json");
    auto looping = current_user_id();
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().message, "Failed to read credentials file: Too many levels of symbolic links");
    EXPECT_EQ(read_credentials_internal().error(), looping.error().message);
    EXPECT_EQ(require_credentials().error().code, model::ErrorCode::InternalError);
    // Sign-out removes the link itself.
    ASSERT_TRUE(remove_credentials_file());
    // symlink_status looks at the link without following it. A plain exists on the path would
    // follow the loop and throw if the link were still there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home.vostrelle() / "credentials.json")));

    // A folder on the way that cannot be searched is no missing file either
    // (root searches any folder, so this part holds for other users only).
    home.write(".vostrelle/credentials.json", std::string(kValid));
    // Write permission without execute permission on a folder denies lookups inside it, so even
    // asking whether the file exists fails.
    std::filesystem::permissions(home.vostrelle(), std::filesystem::perms::owner_write);
    if (::access((home.vostrelle() / "credentials.json").c_str(), F_OK) != 0) {  // not root
        // These checks are non-fatal so that the test goes on to restore the folder's permissions
        // below even when one fails.
        auto unsearchable = current_user_id();
        EXPECT_FALSE(unsearchable);
        EXPECT_FALSE(read_credentials_internal());
    }
    std::filesystem::permissions(home.vostrelle(), std::filesystem::perms::owner_all);
    // The record is readable again once the folder is, so the failures above came from the folder
    // and not from the contents.
    EXPECT_EQ(current_user_id().value(), "u1");
}

TEST(CredentialsFile, StoreWritesCompactOwnerOnlyJsonInKeyOrder) {
    test::TempHome home;
    const auto path = home.vostrelle() / "credentials.json";
    Credentials c{"a", "r", 1700000000, "Bearer", CredentialsUser{"u1", "e@x", std::nullopt, std::nullopt}};

    ASSERT_TRUE(store_credentials_internal(c));
    // The whole text is compared, which pins the key order, the lack of spaces and absent optional
    // fields being written as null instead of left out.
    EXPECT_EQ(read_file(path), R"({"accessToken":"a","refreshToken":"r","expiresAt":1700000000,"tokenType":"Bearer",)"
                               R"("user":{"id":"u1","email":"e@x","username":null,"avatarUrl":null}})");
    EXPECT_EQ(permission_bits(path), 0600u);

    // An older file with a wider mode and an unknown key is replaced whole.
    home.write(".vostrelle/credentials.json", R"({"legacy":true})");
    // Overwriting a file in place would keep its 0644 mode, so the 0600 found after the next store
    // shows that the mode is enforced on replacement as well as on creation.
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    // Makes the second record differ from the first, so the final comparison cannot pass on what
    // the earlier store wrote.
    c.user.username = "One";
    ASSERT_TRUE(store_credentials_internal(c));
    EXPECT_EQ(permission_bits(path), 0600u);
    EXPECT_EQ(read_file(path).find("legacy"), std::string::npos);
    EXPECT_EQ(read_credentials_internal()->value(), c);
}

// Eight threads make 25 stores each to one path. Any writer may win, but the survivor must come
// whole from a single one.
TEST(CredentialsFile, ConcurrentStoresLeaveOneCompleteRecord) {
    test::TempHome home;
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < 8; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < 25; ++i) {
                // The number w sets the access token, the user id and a refresh token length from
                // 500 to 4000, so a mix of two records, or a short one over the tail of a long
                // one, shows up.
                Credentials c{"access-" + std::to_string(w), std::string(500 * (w + 1), 'r'), i, "Bearer",
                              CredentialsUser{"u" + std::to_string(w), "e", std::nullopt, std::nullopt}};
                // A fatal assertion here returns from this thread's lambda only; the other writers
                // carry on.
                ASSERT_TRUE(store_credentials_internal(c));
            }
        });
    // All writers must finish before the file is inspected, and destroying a thread that is still
    // joinable would terminate the program.
    for (auto& t : writers) t.join();

    auto stored = read_credentials_internal();
    ASSERT_TRUE(stored && *stored);
    const auto& c = **stored;
    // The id tells which writer won, and the tokens must agree with it: "u3" needs "access-3" and
    // 500 * 4 = 2000 characters.
    EXPECT_EQ(c.access_token, "access-" + c.user.id.substr(1));
    EXPECT_EQ(c.refresh_token.size(), 500u * (std::stoul(c.user.id.substr(1)) + 1));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(home.vostrelle()))
        left.push_back(entry.path().filename().string());
    // Nothing but the record may remain in the folder, so a store that works through a temporary
    // file has to clean it up.
    EXPECT_EQ(left, std::vector<std::string>{"credentials.json"});
}

TEST(CredentialsFile, ExpiryArithmeticSaturates) {
    // Adding a lifetime to a time near either end of the 64-bit range would overflow, which is
    // undefined for signed integers. The result must stop at the limit instead: 1'700'000'000 plus
    // kMax gives kMax, while -10 simply gives 1'699'999'990.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(saturating_expiry(1'700'000'000, 3600), 1'700'003'600);
    EXPECT_EQ(saturating_expiry(1'700'000'000, -10), 1'699'999'990);
    EXPECT_EQ(saturating_expiry(1'700'000'000, kMax), kMax);
    EXPECT_EQ(saturating_expiry(-1'700'000'000, kMin), kMin);
}

}  // namespace
}  // namespace vo::api
