#pragma once
// The ordered set of configured registries, and the only way the rest of the
// program asks registries anything. Earlier registries win.
//
//   auto set = RegistrySet::from_configs_with_auth(config.registries, config.storage.registry_cache_dir,
//                                                  RegistryAuth{token, product_registry_url});
//   auto builds = set->get_versions("acme/tools");             // first registry that has it
//   auto build = set->get_version_in("acme/tools", "1.2.0", "acme");   // pinned to one registry
//   auto found = set->search("wave");                          // every registry; unreachable ones in `errors`
//
// A set never changes after construction; share it between threads through a
// shared pointer. Every call blocks on the network or git, so run it on the
// blocking pool.

#include "quarn/config/config.hpp"
#include "quarn/core/registry/registry.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::core {

using config::RegistrySourceConfig;

// The signed-in user's access token and where it may go: only API registries
// on the origin of the product's own registry receive it, and only over https
// (or plain http to a loopback address). A registry that a project file names
// on another origin never sees it.
struct RegistryAuth {
    std::string access_token;
    std::string product_registry_url;
};

struct SetSearchResults {
    std::vector<RegistryEntry> packages;  // registry by registry, in set order
    // (registry name, NetworkError) for each registry that could not be reached.
    std::vector<std::pair<std::string, RegistryError>> errors;
};

// What resolving and installing packages asks the registries. A set answers
// it itself; a caller that asks many questions over one run puts its own
// memory in front of a set (a registry that gave no answer is not asked
// again), and hands that down instead.
class RegistryLookup {
public:
    virtual ~RegistryLookup() = default;

    // The first non-empty list of builds, asking only the registries of that
    // name when one is given; PackageNotFound when no registry has any. Any
    // error other than "not here" ends the lookup.
    [[nodiscard]] virtual RegistryResult<std::vector<RegistryEntry>> get_versions_in(
        std::string_view name, const std::optional<std::string>& registry) const = 0;
    // The build for this host from the first registry that has the version.
    // A registry that has it without a fitting build (NoCompatibleBuild) ends
    // the lookup; VersionNotFound when none has it.
    [[nodiscard]] virtual RegistryResult<RegistryEntry> get_version_in(
        std::string_view name, std::string_view version, const std::optional<std::string>& registry) const = 0;
    // No registry is configured.
    [[nodiscard]] virtual bool empty() const = 0;

    [[nodiscard]] RegistryResult<std::vector<RegistryEntry>> get_versions(std::string_view name) const {
        return get_versions_in(name, std::nullopt);
    }

protected:
    RegistryLookup() = default;
    RegistryLookup(const RegistryLookup&) = default;
    RegistryLookup(RegistryLookup&&) = default;
    RegistryLookup& operator=(const RegistryLookup&) = default;
    RegistryLookup& operator=(RegistryLookup&&) = default;
};

class RegistrySet final : public RegistryLookup {
public:
    RegistrySet() = default;
    explicit RegistrySet(std::vector<std::unique_ptr<Registry>> registries) : registries_(std::move(registries)) {}

    // One registry per entry, in order: git entries cache under
    // `cache_root`/<name>, API entries get a client with the registry time
    // limit (`http::registry_time_limit`). Nothing is contacted. A git
    // registry whose name is not one plain path component, or an API entry
    // whose client cannot be built, fails the whole set with ParseError
    // "Registry '{}' could not be constructed: {}". `host` is the platform
    // whose builds `get_version_in` picks.
    [[nodiscard]] static RegistryResult<RegistrySet> from_configs_with_auth(
        std::span<const RegistrySourceConfig> configs, const std::filesystem::path& cache_root,
        const std::optional<RegistryAuth>& auth, std::optional<Platform> host = host_platform());

    // Every registry without a name; with one, every registry of that name in
    // set order, or UnknownRegistry.
    [[nodiscard]] RegistryResult<std::vector<const Registry*>> selected(
        const std::optional<std::string>& registry) const;

    [[nodiscard]] RegistryResult<std::vector<RegistryEntry>> get_versions_in(
        std::string_view name, const std::optional<std::string>& registry) const override;
    [[nodiscard]] RegistryResult<RegistryEntry> get_version_in(
        std::string_view name, std::string_view version, const std::optional<std::string>& registry) const override;
    // Every registry's matches; unreachable registries are listed in `errors`
    // and any other failure ends the search.
    [[nodiscard]] RegistryResult<SetSearchResults> search(std::string_view query) const;

    [[nodiscard]] std::size_t size() const { return registries_.size(); }
    [[nodiscard]] bool empty() const override { return registries_.empty(); }

private:
    std::vector<std::unique_ptr<Registry>> registries_;
};

// Whether `token` may be sent to the API registry at `registry_url`: same
// origin as `product_registry_url`, and https or loopback http.
[[nodiscard]] bool token_allowed_for(std::string_view registry_url, std::string_view product_registry_url);

}  // namespace quarn::core
