#pragma once
// Errors the web UI shows to the user, written into the application log so the
// log file holds them next to the backend's own failures.

#include "foundation/json/fields.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace vo::commands::settings {

struct FrontendError {
    std::string title;
    std::string message;
    std::optional<nlohmann::json> context;  // free-form; absent or null alike

    static constexpr std::string_view kTypeName = "FrontendError";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("title", &FrontendError::title), json::key("message", &FrontendError::message),
                          json::key_left_out_when_empty("context", &FrontendError::context)};
    }
};

// One error line under the target "frontend": "title: message", followed by
// " | context=" and the context as compact JSON with sorted keys when present.
// Never fails: a lost log line is not the UI's problem.
void report_frontend_error(const FrontendError& error);

// The log message written for `error` (before redaction).
[[nodiscard]] std::string frontend_error_line(const FrontendError& error);

}  // namespace vo::commands::settings
