#pragma once
// A temp home with an initialized projects.db, the loopback web service with
// its personal-project routes and a client that does not wait between retries.

#include "api/client.hpp"
#include "db/db.hpp"
#include "support/fake_projects.hpp"
#include "support/fake_web_service.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::projects::test {

class ProjectsFixture : public ::testing::Test {
protected:
    ProjectsFixture() { EXPECT_TRUE(db::initialize_db().has_value()); }

    // Stores credentials for `user_id` with a session the fake accepts.
    void sign_in(std::string_view user_id = "u1") {
        fake_.add_session("a0", "r0");
        home_.write(".vostrelle/credentials.json",
                    R"({"accessToken":"a0","refreshToken":"r0","expiresAt":4102444800,"tokenType":"Bearer",)"
                    R"("user":{"id":")" +
                        std::string(user_id) + R"(","email":"ada@example.com","username":null,"avatarUrl":null}})");
    }

    db::Connection conn() {
        auto c = db::open_connection();
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }
    std::optional<std::string> text(std::string_view sql) {
        auto c = conn();
        auto v = c.query_row(sql, [](const db::Statement& r) { return r.optional_text(0); });
        return v ? *v : std::nullopt;
    }
    std::int64_t number(std::string_view sql) {
        auto c = conn();
        return c.query_row(sql, [](const db::Statement& r) { return r.int64(0); }).value_or(-1);
    }
    void exec(std::string_view sql) {
        auto c = conn();
        ASSERT_TRUE(c.execute_batch(sql).has_value()) << sql;
    }

    vo::test::TempHome home_;
    vo::test::FakeWebService fake_;
    vo::test::FakeProjects server_{fake_};
    api::ApiClient client_{api::ApiClientOptions{.sleeper = [](std::chrono::milliseconds) {}}};
};

}  // namespace vo::commands::projects::test
