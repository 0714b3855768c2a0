#pragma once
// The failure of one web service request, and its mapping to the AppError that
// commands return to the UI. The three structured error bodies of the service
// (SideFX link errors, refused team-project saves, too-large uploads) become
// typed details here.

#include "model/app_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vo::api {

using model::AppError;

struct SendError {
    // The service answered 401 and the body is not a SideFX link error.
    struct Unauthorized {};
    // An error that is already final (a SideFX link error on a 401).
    struct App {
        AppError error;
    };
    // Any other failing answer, or the retries were used up (status 0 when the
    // last attempt failed in transport; the body is then the transport text).
    struct Http {
        std::uint16_t status = 0;
        std::string body;
    };
    // A transport failure that is not retried; the message is the text to show.
    struct Network {
        std::string message;
    };

    std::variant<Unauthorized, App, Http, Network> value;

    [[nodiscard]] bool is_unauthorized() const { return std::holds_alternative<Unauthorized>(value); }

    // Never fails; rules are tested in the order SideFX link body, 413, 422, 429, any other status.
    [[nodiscard]] AppError into_app_error() &&;
};

// The sidefx_not_linked error when `body` is {"error": {"code": "SIDEFX_NOT_LINKED" |
// "SIDEFX_REAUTH_REQUIRED", "message": …}}, with `status`; otherwise none.
[[nodiscard]] std::optional<AppError> parse_sidefx_error(std::string_view body, std::uint16_t status);

// The api_error with package_not_publishable details when a 422 body carries
// "PACKAGE_NOT_PUBLISHABLE" with a readable blocker list; otherwise none.
[[nodiscard]] std::optional<AppError> parse_structured_api_error(std::string_view body);

}  // namespace vo::api
