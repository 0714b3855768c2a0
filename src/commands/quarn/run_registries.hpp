#pragma once
// The registries as one run asks them: a launch, a preparation, a hython run,
// a hook or script run, or one reading of a project's packages. Every step of
// the run (the pins, the exact fetch, the sync, the version check) asks
// through the run's one object, handed down; none builds a registry set of
// its own, so what the run learnt about a registry holds for all of them.
//
//   auto registries = std::make_shared<RunRegistries>(build_registry_set);
//   auto builds = registries->get_versions("acme/tools");
//   auto build = registries->get_version_in("acme/tools", "1.2.0", std::nullopt);
//   manager.sync_dependencies(registries.get());
//
// The set is built on first need. Each question is asked once for the run's
// life: a second asking gets the first answer. A registry that gave no answer
// at all (no connection, TLS, the time limit before the reply's head) or no
// whole one (the time limit after the head) is not asked again: one that
// never answers or stalls costs the run one time-out, not one per package or
// step. Its error stays with the request that met it; a question it would
// have answered later gets "'<name>' gave no answer to an earlier request of
// this run and was not asked again (<what that request met>)". An answer
// with an error status is about the package asked for: the next package is
// asked.
//
// Safe to share between threads; questions are asked one at a time, so the
// run's tasks learn of a silent registry before they ask it too.

#include "quarn/core/registry/registry_set.hpp"

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vo::commands::quarn {

class RunRegistries final : public ::quarn::core::RegistryLookup {
public:
    // The set, or why it cannot be built.
    using Source = std::function<std::expected<::quarn::core::RegistrySet, std::string>()>;

    explicit RunRegistries(Source source);
    RunRegistries(const RunRegistries&) = delete;
    RunRegistries& operator=(const RunRegistries&) = delete;

    // Builds the set now (once); why it cannot be built. A question asked
    // while it cannot be built fails with ParseError of that text.
    [[nodiscard]] std::expected<void, std::string> ready() const;

    [[nodiscard]] ::quarn::core::RegistryResult<std::vector<::quarn::core::RegistryEntry>> get_versions_in(
        std::string_view name, const std::optional<std::string>& registry) const override;
    [[nodiscard]] ::quarn::core::RegistryResult<::quarn::core::RegistryEntry> get_version_in(
        std::string_view name, std::string_view version, const std::optional<std::string>& registry) const override;
    // Built and without a registry; a set that cannot be built is not empty:
    // its questions say why.
    [[nodiscard]] bool empty() const override;

private:
    using Builds = ::quarn::core::RegistryResult<std::vector<::quarn::core::RegistryEntry>>;
    using Build = ::quarn::core::RegistryResult<::quarn::core::RegistryEntry>;
    // (registry or "", name) and (registry or "", name, version).
    using BuildsKey = std::tuple<std::optional<std::string>, std::string>;
    using BuildKey = std::tuple<std::optional<std::string>, std::string, std::string>;

    std::expected<void, std::string> ready_locked() const;
    // `question` asked of the run's set, once more with a set built afresh
    // when a registry refuses the access token (once per run).
    template <class T, class Ask>
    ::quarn::core::RegistryResult<T> ask(const Ask& question) const;
    Builds versions_of(std::string_view name, const std::optional<std::string>& registry) const;
    Build version_of(std::string_view name, std::string_view version, const std::optional<std::string>& registry) const;
    // The error of a question `registry` would have answered, were it asked.
    [[nodiscard]] std::optional<::quarn::core::RegistryError> not_asked(const ::quarn::core::Registry& registry) const;
    void note(const ::quarn::core::Registry& registry, const ::quarn::core::RegistryError& error) const;

    Source source_;
    mutable std::mutex mutex_;
    mutable std::optional<std::expected<::quarn::core::RegistrySet, std::string>> set_;
    // Registries that gave no answer (or no whole one in time), for the run's
    // life, with what their request met.
    mutable std::map<const ::quarn::core::Registry*, std::string> unreachable_;
    mutable std::map<BuildsKey, Builds> versions_;
    mutable std::map<BuildKey, Build> builds_;
    mutable bool rebuilt_ = false;  // the set was built again after a refused token
};

}  // namespace vo::commands::quarn
