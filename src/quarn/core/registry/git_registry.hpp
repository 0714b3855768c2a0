#pragma once
// A registry kept as a git repository, the index: one JSON Lines file per
// package (<creator>/<slug>.json, lower case, one build per line) and a root
// config.json whose presence marks a usable copy.
//
// The index is cloned (shallow) into the cache folder on first use and read
// from the working tree after that: lookups run git only while the copy has no
// config.json; `refresh` always updates (clone when .git is missing, else a
// fast-forward pull). git runs as a child process on the blocking pool.
//
//   GitRegistry index("acme", "https://git.example.com/acme-index.git", cache_root / "acme");
//   auto builds = index.get_versions("Acme/Tools");   // reads <cache>/acme/tools.json

#include "quarn/core/registry/registry.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::core {

class GitRegistry final : public Registry {
public:
    // Nothing is checked or contacted here. `host` is the platform whose
    // builds `get_version` picks.
    GitRegistry(std::string name, std::string url, std::filesystem::path cache_dir,
                std::optional<Platform> host = host_platform());

    [[nodiscard]] RegistryResult<SearchResults> search(std::string_view query) const override;
    [[nodiscard]] RegistryResult<std::vector<RegistryEntry>> get_versions(std::string_view name) const override;
    [[nodiscard]] RegistryResult<RegistryEntry> get_version(std::string_view name,
                                                            std::string_view version) const override;
    // Clones when the cache has no .git, else pulls (fast-forward only).
    [[nodiscard]] RegistryResult<void> refresh() const override;
    [[nodiscard]] std::string_view name() const override { return name_; }

    // The cache holds config.json (symbolic links followed); false on any error.
    [[nodiscard]] bool is_cached() const;
    // Clone or pull, whichever the cache needs. Updates of one cache folder
    // never overlap within this process.
    [[nodiscard]] RegistryResult<void> update_cache() const;

    [[nodiscard]] const std::filesystem::path& cache_dir() const { return cache_dir_; }

private:
    // Updates only if the cache is still missing once this caller's turn comes,
    // so lookups that queued behind a clone do not pull.
    [[nodiscard]] RegistryResult<void> ensure_cached() const;
    // The clone or pull itself; the caller holds the cache folder's lock.
    [[nodiscard]] RegistryResult<void> update_on_blocking_pool() const;

    std::string name_;
    std::string url_;
    std::filesystem::path cache_dir_;
    std::optional<Platform> host_;
};

}  // namespace quarn::core
