/*
 * Turns registry lookups into GET requests and the JSON replies into registry records. An
 * operation builds its URL from the base URL and the encoded arguments, and fetch sorts the
 * outcome into a body, an empty value or an error before decode parses the body. The empty value
 * leaves the meaning of a 404 to the operation: search reads it as no results, get_versions as a
 * missing package, get_version as a missing version. The members are set in the constructor and
 * only read afterwards, so the operations need no particular order.
 */
#include "quarn/core/registry/api_registry.hpp"

#include "foundation/log/log.hpp"
#include "quarn/core/registry/http_client.hpp"

#include <fmt/format.h>

namespace quarn::core {
namespace {

namespace log = vo::foundation::log;
constexpr std::string_view kApiRegistryTarget = "quarn_core::registry::api";

// Exists only while a reply is decoded: get_versions moves the list out and drops the wrapper.
struct VersionsResponse {
    std::vector<RegistryEntry> versions;
};
// One version arrives as a list because it can have several builds; get_version narrows it to one.
struct BuildsResponse {
    std::vector<RegistryEntry> builds;
};

json::Result<void> read_json(const json::Value& v, VersionsResponse& out) {
    return json::read_struct(v, "VersionsResponse", {json::field("versions", out.versions)});
}
json::Result<void> read_json(const json::Value& v, BuildsResponse& out) {
    return json::read_struct(v, "BuildsResponse", {json::field("builds", out.builds)});
}

// An empty status means that no HTTP reply arrived, which keeps a failed connection distinct from
// a refusal by the server.
RegistryError network_error(std::string text, std::optional<std::uint16_t> status = std::nullopt) {
    return RegistryError{RegistryError::NetworkError{std::move(text), status}};
}
// The flag is passed on only for a body that broke off in transfer; malformed JSON leaves it
// false.
RegistryError parse_error(std::string text, bool time_limit_reached = false) {
    return RegistryError{RegistryError::ParseError{std::move(text), time_limit_reached}};
}

// One GET. The value is empty on a 404, which each operation answers its own way.
RegistryResult<std::optional<std::string>> fetch(const http::Client& client, const std::string& url) {
    // With SkipOnError a status of 400 or more comes without its body, so the checks below rely on
    // the status alone.
    auto reply = client.get(url, http::BodyPolicy::SkipOnError);
    if (!reply) return std::unexpected(network_error(std::move(reply.error().message)));
    // Must come before the range check below, which includes 404 and would turn it into a network
    // error.
    if (reply->status == 404) return std::optional<std::string>{};
    if (reply->status >= 400 && reply->status <= 599)
        return std::unexpected(network_error(http::status_error(*reply), reply->status));
    // The head was fine but the body is incomplete, so it must not reach the JSON parser.
    if (reply->body_error)
        return std::unexpected(parse_error(std::move(*reply->body_error), reply->time_limit_reached));
    // An empty body still gives an engaged optional, so it is not mistaken for a 404.
    return std::optional<std::string>(std::move(reply->body));
}

// `url` serves only the error message; `T` needs a matching read_json.
template <typename T>
RegistryResult<T> decode(const std::string& body, const std::string& url) {
    auto value = json::read_text<T>(body);
    if (!value)
        return std::unexpected(
            parse_error(fmt::format("error decoding response body for url ({}): {}", url, value.error().to_string())));
    return std::move(*value);
}

}  // namespace

std::string urlencoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Plain char may be signed: byte 0xC3 would then be negative and `c >> 4` would index
        // before the start of kHex.
        const auto c = static_cast<unsigned char>(ch);
        // The ranges are spelled out so that the result does not depend on the process locale.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                          c == '-' || c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High half first: 0xC3 gives index 12, then 3, hence "%C3".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string encode_package_path(std::string_view name) {
    // Only the first slash separates: "acme/my tools/x" becomes "acme/my+tools%2Fx".
    auto slash = name.find('/');
    if (slash == std::string_view::npos) return urlencoded(name);
    return urlencoded(name.substr(0, slash)) + "/" + urlencoded(name.substr(slash + 1));
}

// `client` must not be null, since the lookups dereference it without a check.
ApiRegistry::ApiRegistry(std::string name, std::string base_url, std::shared_ptr<const http::Client> client,
                         std::optional<Platform> host)
    : name_(std::move(name)), base_url_(std::move(base_url)), client_(std::move(client)), host_(host) {}

RegistryResult<SearchResults> ApiRegistry::search(std::string_view query) const {
    const std::string url = fmt::format("{}/packages?q={}", base_url_, urlencoded(query));
    log::debug(kApiRegistryTarget, "API registry search: {}", url);
    auto body = fetch(*client_, url);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) return SearchResults{};
    auto results = decode<SearchResults>(**body, url);
    if (!results) return results;
    // The total is the one stated in the reply, not a count of the packages received.
    log::info(kApiRegistryTarget, "Registry '{}' search for '{}': {} results", name_, query, results->total);
    return results;
}

RegistryResult<std::vector<RegistryEntry>> ApiRegistry::get_versions(std::string_view name) const {
    const std::string url = fmt::format("{}/packages/{}", base_url_, encode_package_path(name));
    log::debug(kApiRegistryTarget, "API registry get_versions: {}", url);
    auto body = fetch(*client_, url);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) return std::unexpected(RegistryError{RegistryError::PackageNotFound{std::string(name)}});
    auto reply = decode<VersionsResponse>(**body, url);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->versions);
}

RegistryResult<RegistryEntry> ApiRegistry::get_version(std::string_view name, std::string_view version) const {
    const std::string url = fmt::format("{}/packages/{}/{}", base_url_, encode_package_path(name), urlencoded(version));
    log::debug(kApiRegistryTarget, "API registry get_version: {}", url);
    // Shared by the two ways a version can be missing: a 404 and a reply with an empty build list.
    auto not_found = [&] {
        return RegistryError{RegistryError::VersionNotFound{std::string(name), std::string(version)}};
    };
    auto body = fetch(*client_, url);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) return std::unexpected(not_found());
    auto reply = decode<BuildsResponse>(**body, url);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Checked before the selection, so a version without builds is reported as missing and not as
    // a platform mismatch.
    if (reply->builds.empty()) return std::unexpected(not_found());
    auto chosen = select_build_for(host_, reply->builds, name, version);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // Copies the entry into the result, because `reply` and its builds are destroyed on return.
    return **chosen;
}

// Succeeds without a request: lookups ask the server each time, so there is no local copy to
// renew.
RegistryResult<void> ApiRegistry::refresh() const {
    log::debug(kApiRegistryTarget, "API registry '{}' refresh (no-op)", name_);
    return {};
}

}  // namespace quarn::core
