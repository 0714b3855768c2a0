#include "commands/quarn/run_registries.hpp"

#include "quarn/core/registry/http_client.hpp"

#include <fmt/format.h>

#include <variant>

namespace vo::commands::quarn {

namespace core = ::quarn::core;

namespace {

// A registry's refusal of the access token it was given.
bool refuses_token(const core::RegistryError& error) {
    const auto* network = std::get_if<core::RegistryError::NetworkError>(&error.error);
    return network != nullptr && network->status == 401;
}

// No answer came at all (no connection, the time limit, TLS), or its head came
// and its body stopped until the time limit ran out: either way the registry
// is the one that does not answer, and the next question would wait as long.
// An answer with an error status is about the package asked for, not the
// registry.
bool gave_no_answer(const core::RegistryError& error) {
    if (const auto* parse = std::get_if<core::RegistryError::ParseError>(&error.error))
        return parse->time_limit_reached;
    const auto* network = std::get_if<core::RegistryError::NetworkError>(&error.error);
    return network != nullptr && !network->status;
}

}  // namespace

RunRegistries::RunRegistries(Source source) : source_(std::move(source)) {}

std::expected<void, std::string> RunRegistries::ready() const {
    std::lock_guard lock(mutex_);
    return ready_locked();
}

std::expected<void, std::string> RunRegistries::ready_locked() const {
    if (!set_) set_.emplace(source_());
    if (!*set_) return std::unexpected(set_->error());
    return {};
}

bool RunRegistries::empty() const {
    std::lock_guard lock(mutex_);
    return ready_locked() && (*set_)->empty();
}

template <class T, class Ask>
core::RegistryResult<T> RunRegistries::ask(const Ask& question) const {
    const auto once = [&]() -> core::RegistryResult<T> {
        if (auto ready = ready_locked(); !ready)
            return std::unexpected(core::RegistryError{core::RegistryError::ParseError{ready.error()}});
        return question(**set_);
    };
    auto answer = once();
    // The sign-in's tokens may have been renewed since the set was built: a
    // registry that refuses the token is asked once more with a set built
    // with the current one, once per run.
    if (!answer && !rebuilt_ && refuses_token(answer.error())) {
        rebuilt_ = true;
        set_.reset();
        unreachable_.clear();  // its keys were the old set's registries
        answer = once();
    }
    return answer;
}

std::optional<core::RegistryError> RunRegistries::not_asked(const core::Registry& registry) const {
    const auto met = unreachable_.find(&registry);
    if (met == unreachable_.end()) return std::nullopt;
    // The earlier error named the earlier request; this one was never sent,
    // but what the registry did (the time-out) is still its answer.
    return core::RegistryError{core::RegistryError::NetworkError{
        fmt::format("'{}' gave no answer to an earlier request of this run and was not asked again ({})",
                    registry.name(), met->second)}};
}

void RunRegistries::note(const core::Registry& registry, const core::RegistryError& error) const {
    if (gave_no_answer(error)) unreachable_.emplace(&registry, core::http::failure_reason(error.message()));
}

RunRegistries::Builds RunRegistries::versions_of(std::string_view name,
                                                 const std::optional<std::string>& registry) const {
    return ask<std::vector<core::RegistryEntry>>([&](const core::RegistrySet& set) -> Builds {
        auto registries = set.selected(registry);
        if (!registries) return std::unexpected(std::move(registries.error()));
        // As the set asks: the first registry with a list answers, and any
        // error other than "not here" ends the lookup.
        for (const core::Registry* r : *registries) {
            if (auto skipped = not_asked(*r)) return std::unexpected(std::move(*skipped));
            auto versions = r->get_versions(name);
            if (versions) {
                if (!versions->empty()) return versions;
                continue;
            }
            if (versions.error().is<core::RegistryError::PackageNotFound>()) continue;
            note(*r, versions.error());
            return versions;
        }
        return std::unexpected(core::RegistryError{core::RegistryError::PackageNotFound{std::string(name)}});
    });
}

RunRegistries::Build RunRegistries::version_of(std::string_view name, std::string_view version,
                                               const std::optional<std::string>& registry) const {
    return ask<core::RegistryEntry>([&](const core::RegistrySet& set) -> Build {
        auto registries = set.selected(registry);
        if (!registries) return std::unexpected(std::move(registries.error()));
        // As the set asks: the first registry that has the version answers.
        for (const core::Registry* r : *registries) {
            if (auto skipped = not_asked(*r)) return std::unexpected(std::move(*skipped));
            auto build = r->get_version(name, version);
            if (build) return build;
            if (build.error().is_not_found()) continue;
            note(*r, build.error());
            return build;
        }
        return std::unexpected(
            core::RegistryError{core::RegistryError::VersionNotFound{std::string(name), std::string(version)}});
    });
}

RunRegistries::Builds RunRegistries::get_versions_in(std::string_view name,
                                                     const std::optional<std::string>& registry) const {
    std::lock_guard lock(mutex_);
    BuildsKey key{registry, std::string(name)};
    if (auto known = versions_.find(key); known != versions_.end()) return known->second;
    auto answer = versions_of(name, registry);
    return versions_.emplace(std::move(key), std::move(answer)).first->second;
}

RunRegistries::Build RunRegistries::get_version_in(std::string_view name, std::string_view version,
                                                   const std::optional<std::string>& registry) const {
    std::lock_guard lock(mutex_);
    BuildKey key{registry, std::string(name), std::string(version)};
    if (auto known = builds_.find(key); known != builds_.end()) return known->second;
    auto answer = version_of(name, version, registry);
    return builds_.emplace(std::move(key), std::move(answer)).first->second;
}

}  // namespace vo::commands::quarn
