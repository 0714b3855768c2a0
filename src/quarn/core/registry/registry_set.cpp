/*
 * Builds registry objects from configuration entries and answers lookups by asking them in
 * configured order. Construction chooses the git or API form for an entry and decides there
 * whether the access token is attached to that entry's HTTP client, so the lookup methods never
 * handle it. Version lookups narrow the set through selected, then walk it until a registry
 * answers or fails in some way other than not having the item. Search does not stop at a hit: it
 * gathers from the whole set and tolerates network failures.
 */
#include "quarn/core/registry/registry_set.hpp"

#include "quarn/core/registry/api_registry.hpp"
#include "quarn/core/registry/git_registry.hpp"
#include "quarn/core/registry/http_client.hpp"
#include "quarn/core/store/store_names.hpp"

#include <fmt/format.h>

namespace quarn::core {
namespace {

RegistryError config_parse_error(std::string message) {
    return RegistryError{RegistryError::ParseError{std::move(message)}};
}

RegistryResult<std::unique_ptr<Registry>> make_api_registry(const RegistrySourceConfig& config,
                                                            const std::optional<RegistryAuth>& auth,
                                                            std::optional<Platform> host) {
    // The trimmed form is used for both the token check and the registry itself, so a URL ending
    // in "/api//" is treated as one ending in "/api".
    std::string base = config.url;
    while (base.ends_with('/')) base.pop_back();

    auto builder = http::client_builder(http::registry_time_limit());
    // The token becomes a default header of this client, so its requests carry it without further
    // checks. The origin test therefore has to pass before the header is set.
    if (auth && token_allowed_for(base, auth->product_registry_url)) {
        std::string value = "Bearer " + auth->access_token;
        // A token that cannot form a valid header fails the entry instead of leaving a client that
        // silently works without credentials.
        if (auto ok = http::check_header_value(value); !ok)
            return std::unexpected(config_parse_error(fmt::format("invalid auth token for registry: {}", ok.error())));
        builder.default_header("Authorization", std::move(value), http::Sensitive::Yes);
    }
    auto client = builder.build();
    if (!client) return std::unexpected(RegistryError{RegistryError::NetworkError{std::move(client.error())}});
    return std::make_unique<ApiRegistry>(config.name, std::move(base), std::move(*client), host);
}

RegistryResult<std::unique_ptr<Registry>> make_git_registry(const RegistrySourceConfig& config,
                                                            const std::filesystem::path& cache_root,
                                                            std::optional<Platform> host) {
    // The name becomes the cache folder that git clones into and pulls in; a
    // name such as "../work" from a project file must not point git at a
    // folder outside the cache.
    if (!is_safe_path_component(config.name))
        return std::unexpected(config_parse_error(
            fmt::format("registry name '{}' cannot name a cache folder: it must be one path component", config.name)));
    return std::make_unique<GitRegistry>(config.name, config.url, cache_root / config.name, host);
}

}  // namespace

bool token_allowed_for(std::string_view registry_url, std::string_view product_registry_url) {
    auto origin = http::origin_of(registry_url);
    auto product = http::origin_of(product_registry_url);
    // A URL whose origin cannot be read, on either side, denies the token.
    if (!origin || !product || *origin != *product) return false;
    // The origins are equal at this point and include the scheme, so testing one of them for https
    // covers both.
    return origin->starts_with("https://") || http::is_loopback_http(registry_url);
}

RegistryResult<RegistrySet> RegistrySet::from_configs_with_auth(std::span<const RegistrySourceConfig> configs,
                                                                const std::filesystem::path& cache_root,
                                                                const std::optional<RegistryAuth>& auth,
                                                                std::optional<Platform> host) {
    std::vector<std::unique_ptr<Registry>> registries;
    registries.reserve(configs.size());
    for (const auto& config : configs) {
        // Any type other than Git takes the API route.
        auto registry = config.type == package::RegistryType::Git ? make_git_registry(config, cache_root, host)
                                                                  : make_api_registry(config, auth, host);
        // The first bad entry ends construction, and the registries built before it are destroyed
        // with the vector. The inner error is reduced to its text, so a NetworkError from building
        // a client also reaches the caller as ParseError.
        if (!registry)
            return std::unexpected(config_parse_error(
                fmt::format("Registry '{}' could not be constructed: {}", config.name, registry.error().message())));
        registries.push_back(std::move(*registry));
    }
    return RegistrySet(std::move(registries));
}

// The returned pointers are borrowed: the set keeps ownership, so they must not outlive it.
RegistryResult<std::vector<const Registry*>> RegistrySet::selected(const std::optional<std::string>& registry) const {
    std::vector<const Registry*> out;
    for (const auto& r : registries_)
        if (!registry || r->name() == *registry) out.push_back(r.get());
    // Without a name, an empty set yields an empty list and no error.
    if (registry && out.empty()) return std::unexpected(RegistryError{RegistryError::UnknownRegistry{*registry}});
    return out;
}

RegistryResult<std::vector<RegistryEntry>> RegistrySet::get_versions_in(
    std::string_view name, const std::optional<std::string>& registry) const {
    auto chosen = selected(registry);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    for (const Registry* r : *chosen) {
        auto versions = r->get_versions(name);
        if (versions) {
            // An empty list counts as not having the package. If the first registry returns no
            // builds and the second returns three, those three are the answer and a third registry
            // is not asked.
            if (!versions->empty()) return versions;
            continue;
        }
        if (!versions.error().is<RegistryError::PackageNotFound>()) return versions;
    }
    return std::unexpected(RegistryError{RegistryError::PackageNotFound{std::string(name)}});
}

RegistryResult<RegistryEntry> RegistrySet::get_version_in(std::string_view name, std::string_view version,
                                                          const std::optional<std::string>& registry) const {
    auto chosen = selected(registry);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    for (const Registry* r : *chosen) {
        auto entry = r->get_version(name, version);
        // Returns on a hit and also on a real failure, so a later registry cannot quietly stand in
        // for an earlier one that broke.
        if (entry || !entry.error().is_not_found()) return entry;
    }
    return std::unexpected(RegistryError{RegistryError::VersionNotFound{std::string(name), std::string(version)}});
}

RegistryResult<SetSearchResults> RegistrySet::search(std::string_view query) const {
    SetSearchResults out;
    for (const auto& r : registries_) {
        auto found = r->search(query);
        if (found) {
            // Results are appended without merging, so a package found in two registries appears
            // twice.
            for (auto& entry : found->packages) out.packages.push_back(std::move(entry));
        } else if (found.error().is<RegistryError::NetworkError>()) {
            out.errors.emplace_back(std::string(r->name()), std::move(found.error()));
        } else {
            // Unlike a network failure, this drops the matches already gathered.
            return std::unexpected(std::move(found.error()));
        }
    }
    return out;
}

}  // namespace quarn::core
