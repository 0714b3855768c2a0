#pragma once
// A signed-in user against the loopback web service with its creator side,
// and an object store behind the presigned upload URLs.

#include "api/client.hpp"
#include "model/app_error.hpp"
#include "support/fake_creator.hpp"
#include "support/fake_object_store.hpp"
#include "support/fake_web_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vo::commands::authoring::test {

class PublishFixture : public ::testing::Test {
protected:
    PublishFixture() {
        fake_.add_session("a0", "r0");
        sign_in("a0");
    }

    // Stores credentials whose access token is `access` (a stale one exercises the refresh).
    void sign_in(std::string_view access) {
        home_.write(".vostrelle/credentials.json",
                    R"({"accessToken":")" + std::string(access) +
                        R"(","refreshToken":"r0","expiresAt":100,"tokenType":"Bearer",)"
                        R"("user":{"id":"u1","email":"ada@example.com","username":null,"avatarUrl":null}})");
    }

    // The error as the UI receives it, keys sorted.
    static std::string ui_error(const model::AppError& error) { return model::to_json(error).dump(); }

    vo::test::TempHome home_;
    vo::test::LogCapture log_{home_.root() / "logs"};
    vo::test::FakeWebService fake_;
    vo::test::FakeObjectStore store_;
    vo::test::FakeCreator creator_{fake_, store_};
    api::ApiClient client_;
};

}  // namespace vo::commands::authoring::test
