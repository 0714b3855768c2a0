/*
 * A call runs through endpoint(), which decides from the registry whether the session can be
 * reached, then send(), which encodes the request, posts it and parses the reply, then
 * map_response(), which turns status and body into a value or an AppError. call() hands that value
 * on as it is. exec_python() uses map_response() just to detect failure and reads the result from
 * the parsed reply itself, through the same reader as read_exec(). Calls share the pool of curl
 * handles.
 */
#include "session/bridge_client.hpp"

#include "foundation/net/curl.hpp"

#include <fmt/format.h>

namespace vo::session::bridge_client {

namespace {

using model::AppError;
using model::ErrorCode;

// A call that runs out of this time comes back from post() as an error and reaches the user as
// NetworkError, although the Python it started may still be running: nothing here tells the bridge
// to stop it.
constexpr auto kCallLimit = std::chrono::seconds(120);

std::unexpected<AppError> fail(ErrorCode code, std::string message) {
    return std::unexpected(AppError(code, std::move(message)));
}

// One pool for the whole process: its live connections are reused by every call.
foundation::curl::HandlePool& shared_pool() {
    // Built on first use; the language makes this initialization happen once even when several
    // threads call at the same time.
    static foundation::curl::HandlePool pool;
    return pool;
}

struct Reply {
    std::uint16_t status = 0;
    std::string body;
};

std::expected<Reply, std::string> post(std::uint16_t port, const std::string& token, const std::string& body) {
    namespace curl = foundation::curl;
    auto handle = shared_pool().take();
    if (!handle) return std::unexpected(std::string("could not create an HTTP handle"));
    curl::ErrorBuffer errors;
    // With no redirects followed, the request and the token header it carries stay on the loopback
    // address.
    curl::set_common(
        handle.get(), fmt::format("http://127.0.0.1:{}/rpc", port),
        {.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit), .max_redirects = 0},
        errors);
    curl::Slist headers;
    curl::append_header(headers, "X-VO-Session-Token", token);
    curl::append_header(headers, "Content-Type", "application/json");
    // A header name with nothing after the colon makes curl leave the header out. Otherwise curl
    // may announce a larger body with "Expect: 100-continue" and pause for an interim answer
    // before sending it.
    curl::append(headers, "Expect:");
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
    // curl keeps this pointer and does not copy the bytes, so the caller's body must stay alive
    // and unchanged until curl_easy_perform returns; the same goes for the header list. The size
    // is passed separately so that curl need not search for a terminating zero.
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl::BodyCollector receiver;
    curl::attach(handle.get(), receiver);
    const CURLcode code = curl_easy_perform(handle.get());
    // Fails here for transport errors; the HTTP status is passed on unjudged for map_response() to
    // read.
    if (code != CURLE_OK) return std::unexpected(errors.message(code));
    return Reply{receiver.status(), std::move(receiver.body)};
}

}  // namespace

// The first check that fails picks the message, so a session that has exited and also lacks a
// token is reported as exited. The port is tested last because a session with a token may still
// report one later.
Result<Endpoint> endpoint(const SessionRegistry& registry, const std::string& session_id) {
    const auto session = registry.get(session_id);
    if (!session) return fail(ErrorCode::ValidationError, "Unknown session");
    if (is_terminal(session->state))
        return fail(ErrorCode::ValidationError, "Session has exited; the in-Houdini bridge is no longer reachable");
    if (session->token.empty())
        return fail(ErrorCode::ValidationError,
                    "Session has no capability token — bridge RPC is only available for sessions Vostrelle "
                    "spawned (not restored or externally-connected ones)");
    if (!session->port)
        return fail(ErrorCode::ValidationError,
                    "The in-Houdini bridge has not reported its RPC port yet for this session");
    return Endpoint{*session->port, session->token};
}

// Status 200 means the bridge handled the JSON-RPC request, and the body tells success from
// failure. Any other status is a refusal at the HTTP level, where "error" is expected to be a
// plain string instead of an object.
Result<nlohmann::json> map_response(std::uint16_t status, const nlohmann::json& body) {
    if (status == 200) {
        const auto error = body.is_object() ? body.find("error") : body.end();
        // Without an "error" key the reply is a success: {"result":5} gives 5, while {} or a body
        // that is no object gives null.
        if (!body.is_object() || error == body.end()) {
            if (body.is_object())
                if (auto it = body.find("result"); it != body.end()) return *it;
            return nlohmann::json(nullptr);
        }
        std::int64_t rpc_code = 0;
        std::string message = "bridge error";
        if (error->is_object()) {
            if (auto c = error->find("code"); c != error->end() && c->is_number_integer())
                rpc_code = c->get<std::int64_t>();
            if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
        }
        // These are JSON-RPC's codes for parse error, invalid request, unknown method and invalid
        // params, which blame what was sent. So code -32601 becomes ValidationError, while -32603,
        // or a missing code left at 0, becomes InternalError; the bridge's message is kept either
        // way.
        const bool caller_fault = rpc_code == -32700 || rpc_code == -32600 || rpc_code == -32601 || rpc_code == -32602;
        return fail(caller_fault ? ErrorCode::ValidationError : ErrorCode::InternalError, std::move(message));
    }
    std::string text = "bridge rejected the request";
    if (body.is_object())
        if (auto e = body.find("error"); e != body.end() && e->is_string()) text = e->get<std::string>();
    switch (status) {
        case 400:
        case 411:
        case 413:
            return fail(ErrorCode::ValidationError, fmt::format("Bridge rejected the request ({}): {}", status, text));
        case 401:
            return fail(ErrorCode::ValidationError,
                        "Bridge rejected the session token (401 unauthorized) — token mismatch");
        case 403: return fail(ErrorCode::ValidationError, "Bridge rejected the request host (403 forbidden)");
        case 404: return fail(ErrorCode::InternalError, "Bridge has no /rpc endpoint (404) — version mismatch?");
        // Takes the remaining statuses, so 500 with {"error":"busy"} reads "Bridge HTTP 500:
        // busy".
        default: return fail(ErrorCode::NetworkError, fmt::format("Bridge HTTP {}: {}", status, text));
    }
}

namespace {

struct ParsedReply {
    std::uint16_t status = 0;
    foundation::json::Value body;
};

// Sends the request and parses the reply, whatever its status. The parsed
// value keeps a key given twice, so a result's duplicate fields are seen.
Result<ParsedReply> send(const SessionRegistry& registry, const std::string& session_id, const std::string& method,
                         const nlohmann::json& params) {
    auto ep = endpoint(registry, session_id);
    if (!ep) return std::unexpected(std::move(ep.error()));
    nlohmann::ordered_json request;
    // A fixed id is enough because each POST carries one request and its reply arrives on the same
    // exchange.
    request["id"] = 1;
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    request["params"] = params.is_null() ? nlohmann::ordered_json::object() : nlohmann::ordered_json(params);
    std::string body;
    // dump() throws when a string is not valid UTF-8, for example code with a stray byte in it;
    // that is reported as the caller's error before anything is sent.
    try {
        body = request.dump();
    } catch (const std::exception& e) {
        return fail(ErrorCode::ValidationError, fmt::format("Could not encode the bridge request: {}", e.what()));
    }
    auto reply = post(ep->port, ep->token, body);
    if (!reply)
        return fail(ErrorCode::NetworkError,
                    fmt::format("Could not reach the in-Houdini bridge on 127.0.0.1:{} (is Houdini still running "
                                "and the bridge up?): {}",
                                ep->port, reply.error()));
    // Parsing comes before the status is looked at, so a 404 with an HTML page ends here as
    // InternalError and never reaches map_response(); the message keeps the status for that
    // reason.
    auto parsed = foundation::json::parse(reply->body);
    if (!parsed)
        return fail(ErrorCode::InternalError,
                    fmt::format("bridge returned non-JSON (HTTP {}): {}", reply->status, parsed.error().to_string()));
    return ParsedReply{reply->status, std::move(*parsed)};
}

}  // namespace

Result<nlohmann::json> call(const SessionRegistry& registry, const std::string& session_id, const std::string& method,
                            const nlohmann::json& params) {
    auto reply = send(registry, session_id, method, params);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return map_response(reply->status, foundation::json::to_nlohmann(reply->body));
}

namespace {

Result<BridgeExec> read_exec_value(const foundation::json::Value& result) {
    auto exec = foundation::json::read<BridgeExec>(result);
    if (!exec)
        return fail(ErrorCode::InternalError,
                    fmt::format("unexpected exec.python result shape: {}", exec.error().message));
    // After this, a present result holds a real value, so callers need not test for JSON null as
    // well.
    if (exec->result && exec->result->is_null()) exec->result.reset();
    return std::move(*exec);
}

}  // namespace

Result<BridgeExec> read_exec(const nlohmann::json& result) {
    return read_exec_value(foundation::json::from_nlohmann(result));
}

Result<BridgeExec> exec_python(const SessionRegistry& registry, const std::string& session_id,
                               const std::string& code) {
    auto reply = send(registry, session_id, "exec.python", nlohmann::json{{"code", code}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The mapped value is dropped on purpose: nlohmann objects hold each key once, so a duplicate
    // field would already be lost in it. The result is taken from reply->body below instead.
    auto mapped = map_response(reply->status, foundation::json::to_nlohmann(reply->body));
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    // Stands in for a missing "result", so that case goes through read_exec_value() like any other
    // shape. It is static because the reader takes a reference.
    static const foundation::json::Value kNull;
    const auto* result = reply->body.is_object() ? reply->body.find("result") : nullptr;
    return read_exec_value(result != nullptr ? *result : kNull);
}

}  // namespace vo::session::bridge_client
