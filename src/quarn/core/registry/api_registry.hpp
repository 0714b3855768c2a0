#pragma once
// A registry that answers over HTTP: JSON records under a base URL.
//
//   GET {base}/packages/{creator}/{slug}            -> {"versions": [entry...]}
//   GET {base}/packages/{creator}/{slug}/{version}  -> {"builds": [entry...]}
//   GET {base}/packages?q={query}                   -> {"packages": [entry...], "total": n}
//
// Every operation is one request and one response; nothing is cached or
// retried. A 404 means "not here" (or an empty search); any other 4xx/5xx is a
// NetworkError with that status and its body is not read.

#include "quarn/core/registry/registry.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::core {

namespace http {
class Client;
}

// application/x-www-form-urlencoded, byte by byte: ASCII letters, digits and
// "*-._" stay, a space becomes "+", every other byte "%XX" (upper-case hex).
[[nodiscard]] std::string urlencoded(std::string_view text);

// "creator/slug" as two path segments: each side `urlencoded`, the first "/"
// kept (a later "/" is sent as "%2F"); a name without "/" is encoded whole.
[[nodiscard]] std::string encode_package_path(std::string_view name);

class ApiRegistry final : public Registry {
public:
    // `base_url` without trailing "/" (the registry set trims it). `host` is the
    // platform whose builds `get_version` picks.
    ApiRegistry(std::string name, std::string base_url, std::shared_ptr<const http::Client> client,
                std::optional<Platform> host = host_platform());

    [[nodiscard]] RegistryResult<SearchResults> search(std::string_view query) const override;
    [[nodiscard]] RegistryResult<std::vector<RegistryEntry>> get_versions(std::string_view name) const override;
    [[nodiscard]] RegistryResult<RegistryEntry> get_version(std::string_view name,
                                                            std::string_view version) const override;
    [[nodiscard]] RegistryResult<void> refresh() const override;
    [[nodiscard]] std::string_view name() const override { return name_; }

    [[nodiscard]] const std::string& base_url() const { return base_url_; }

private:
    std::string name_;
    std::string base_url_;
    std::shared_ptr<const http::Client> client_;
    std::optional<Platform> host_;
};

}  // namespace quarn::core
