#pragma once
// A signed-in user against the loopback web service with its team side, and a
// real projects.db in a temporary home.

#include "api/client.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "db/sync_cache.hpp"
#include "support/fake_teams.hpp"
#include "support/fake_web_service.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vo::commands::teams::test {

class TeamFixture : public ::testing::Test {
protected:
    TeamFixture() {
        fake_.add_session("a0", "r0");
        home_.write(".vostrelle/credentials.json",
                    R"({"accessToken":"a0","refreshToken":"r0","expiresAt":100,"tokenType":"Bearer",)"
                    R"("user":{"id":"u1","email":"ada@example.com","username":null,"avatarUrl":null}})");
        EXPECT_TRUE(db::initialize_db().has_value());
        teams_.add_team("acme", "fx", "FX");
    }

    db::Connection conn() const {
        auto c = db::open_connection();
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }
    // The cached row of `id`, if any.
    std::optional<db::SharedProjectCache> cached(const std::string& id) const {
        auto c = conn();
        auto row = db::sync_cache::db_get_cached_project_by_id(c, id);
        if (!row) return std::nullopt;
        return std::move(*row);
    }

    vo::test::TempHome home_;
    vo::test::FakeWebService fake_;
    vo::test::FakeTeams teams_{fake_};
    api::ApiClient client_;
};

}  // namespace vo::commands::teams::test
