#pragma once
// "vostrelle://" links handed to the running application (from its launch
// arguments or from a second launch): the duplicate guard, the provider's
// error reported to the UI, and the token exchange started for a code.

#include "commands/auth/credential_store.hpp"
#include "commands/table/command.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::auth {

// How start-up lets sign-in and sign-out rebuild the tray menu; without one
// registered nothing is rebuilt.
struct TrayRebuildHook {
    TrayRebuild rebuild;
};
[[nodiscard]] TrayRebuild tray_rebuild_of(const table::Context& ctx);

// Sends a sign-in event to every webview; a failed delivery is dropped.
void emit_sign_in_event(const table::Context& ctx, std::string_view event, std::string_view payload_json);

// The link of a "deep-link://new-url" payload: the first "vostrelle://" entry
// of a JSON array of strings, or a JSON string that is one; else none.
[[nodiscard]] std::optional<std::string> url_from_event_payload(std::string_view payload);

// What a callback's query carries (values form-decoded; the first of each key).
struct CallbackQuery {
    bool parsed = false;
    std::string parse_error;
    std::string path;
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
};
[[nodiscard]] CallbackQuery read_callback_url(const std::string& url);

// Never fails: every outcome is a log line, an OAuthError event, or an
// exchange started as a detached task. Only a repetition of the last accepted
// URL is ignored.
void dispatch_deep_link(const table::Context& ctx, const std::string& url);

// The exchange task: rebuilds the tray and sends "auth-success-event", or
// sends the OAuthError.
void handle_oauth_callback(const table::Context& ctx, const std::string& code, const std::string& state);

}  // namespace vo::commands::auth
