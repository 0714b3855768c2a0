/*
 * Prepares the package manager's configuration, registries, store and project managers for the
 * signed-in user. Everything starts from load_quarn_config_with_default_registry, which can also
 * write to the user's config file: build_registry_set and storage call it directly, and
 * project_manager goes through storage. The access token is read separately and passed on together
 * with the default registry's address. Load errors travel as plain text until storage wraps them
 * into a PackageError. Reporting the outcome of a sync is independent of all this.
 */
#include "commands/quarn/access.hpp"

#include "api/client.hpp"
#include "api/credentials.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"
#include "quarn/package/path_util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vo::commands::quarn {

namespace log = vo::foundation::log;
namespace qc = ::quarn::config;
namespace core = ::quarn::core;
using model::AppError;
using model::ErrorCode;

namespace {

constexpr std::string_view kAccessTarget = "vostrelle_desktop_lib::quarn";

// Trimmed, without trailing "/", ASCII letters lower-cased.
std::string normalise_url(std::string_view url) {
    // Trimming comes first, since a trailing blank would hide the slashes. " Example/V1/Registry//
    // " becomes "example/v1/registry". The path is lower-cased too, so the result serves for
    // comparison and is not what gets stored.
    url = foundation::text::trim_ascii(url);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    std::string out(url);
    // The explicit range keeps this independent of the locale and leaves bytes outside A to Z,
    // such as those of UTF-8 sequences, unchanged.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Both sides are normalised, so entries that differ just in case, outer blanks or trailing slashes
// count as the same registry.
bool has_registry(const std::vector<qc::RegistrySourceConfig>& registries, std::string_view url) {
    const auto wanted = normalise_url(url);
    return std::any_of(registries.begin(), registries.end(),
                       [&](const auto& entry) { return normalise_url(entry.url) == wanted; });
}

// Built-in defaults overlaid by the user's own file: what may be written back
// to that file without copying a project's settings into it.
std::expected<qc::Config, qc::TomlFileError> load_user_layer() {
    auto config = qc::Config::defaults();
    const auto file = qc::default_home_dir() / "config.toml";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return config;
    // A file that exists but cannot be loaded is an error and does not fall back to the defaults;
    // persist_default_registry then gives up instead of saving defaults over the user's settings.
    auto overlay = qc::ConfigOverlay::load(file);
    if (!overlay) return std::unexpected(std::move(overlay.error()));
    overlay->apply_to(config);
    return config;
}

// Returns nothing on purpose: each failure is logged, and the caller carries on with the entry it
// already holds in memory.
void persist_default_registry(const qc::RegistrySourceConfig& entry) {
    log::info(kAccessTarget, "Persisting default Vostrelle registry to ~/.quarn/config.toml");
    auto user = load_user_layer();
    if (!user) {
        log::warn(kAccessTarget, "Failed to persist default registry (proceeding with in-memory): {}",
                  user.error().message());
        return;
    }
    // The merged view lacked the entry; the user's own layer may still have it
    // when a project file replaced the list.
    if (has_registry(user->registries, entry.url)) return;
    user->registries.push_back(entry);
    if (auto saved = user->save_user_config(); !saved) {
        log::warn(kAccessTarget, "Failed to persist default registry (proceeding with in-memory): {}",
                  saved.error().message());
    }
}

AppError package_error(std::string message) { return AppError(ErrorCode::PackageError, std::move(message)); }

}  // namespace

std::string default_registry_url() { return api::default_base_url() + "/v1/registry"; }

std::expected<qc::Config, std::string> load_quarn_config_with_default_registry() {
    auto config = qc::Config::load();
    if (!config) return std::unexpected("Failed to load QUARN config: " + config.error().message());
    const std::string url = default_registry_url();
    if (has_registry(config->registries, url)) return std::move(*config);

    // Reaching this point means no entry has the default URL, so one named "vostrelle" points
    // elsewhere. It is left as it is, and the new entry takes the name "vostrelle-default".
    const bool taken = std::any_of(config->registries.begin(), config->registries.end(),
                                   [](const auto& entry) { return entry.name == "vostrelle"; });
    qc::RegistrySourceConfig entry;
    entry.name = taken ? "vostrelle-default" : "vostrelle";
    entry.url = url;
    entry.type = qc::RegistryType::Api;
    // Added to the merged configuration before saving, so the result is the same whether or not
    // the file can be written.
    config->registries.push_back(entry);
    persist_default_registry(entry);
    return std::move(*config);
}

std::optional<std::string> current_access_token() {
    auto credentials = api::read_credentials_internal();
    // The outer check covers a failed read, the inner one a read that found no credentials. Both
    // count as signed out, and the read error is not passed on.
    if (!credentials || !*credentials) return std::nullopt;
    return (*credentials)->access_token;
}

std::expected<core::RegistrySet, std::string> build_registry_set() {
    auto config = load_quarn_config_with_default_registry();
    if (!config) return std::unexpected(std::move(config.error()));
    // The level is checked first so that the list is not built when debug logging is off.
    if (log::enabled(log::Level::Debug, kAccessTarget)) {
        std::string listed;
        for (const auto& entry : config->registries) {
            if (!listed.empty()) listed += ", ";
            listed += fmt::format("{} <{}>", entry.name, entry.url);
        }
        log::debug(kAccessTarget, "Registry set ({}): {}", config->registries.size(), listed);
    }
    std::optional<core::RegistryAuth> auth;
    // Signed out, auth stays empty and the set is still built, just without a token.
    if (auto token = current_access_token()) auth = core::RegistryAuth{std::move(*token), default_registry_url()};
    auto set = core::RegistrySet::from_configs_with_auth(config->registries, config->storage.registry_cache_dir, auth);
    if (!set) return std::unexpected("Invalid registry configuration: " + set.error().message());
    return std::move(*set);
}

std::expected<StorageHandles, AppError> storage() {
    auto config = load_quarn_config_with_default_registry();
    if (!config) return std::unexpected(package_error(std::move(config.error())));
    auto store = core::StorageManager::create(config->storage);
    if (!store) {
        auto message = fmt::format("Failed to initialize package storage: {}", store.error().message());
        // For I/O failures the system's own error text is appended, provided an error code was
        // recorded.
        if (store.error().kind == core::StorageError::Kind::Io && store.error().io.source)
            message += ": " + store.error().io.source.message();
        log::warn(kAccessTarget, "{}", message);
        return std::unexpected(package_error(std::move(message)));
    }
    // The configuration is moved into its shared pointer last, because creating the store reads
    // config->storage.
    return StorageHandles{std::make_shared<const qc::Config>(std::move(*config)),
                          std::make_shared<const core::StorageManager>(std::move(*store))};
}

std::expected<core::ProjectManager, AppError> project_manager(std::filesystem::path project_dir) {
    auto handles = storage();
    if (!handles) return std::unexpected(std::move(handles.error()));
    // The pair holds the configuration first and the store second, the reverse of the order in
    // which they are passed here.
    auto manager = core::ProjectManager::new_with_auth(std::move(project_dir), handles->second, handles->first,
                                                       current_access_token());
    if (!manager) {
        auto message = fmt::format("Failed to initialize package manager: {}", manager.error().message());
        if (auto cause = manager.error().cause()) message += ": " + *cause;
        log::warn(kAccessTarget, "{}", message);
        return std::unexpected(package_error(std::move(message)));
    }
    // Without it the token would reach no registry at all; with it, only the
    // product's own.
    manager->set_product_registry_url(default_registry_url());
    return std::move(*manager);
}

// Each outcome falls into exactly one group, tested in this order: a path source, then a checksum
// (fresh), then neither (cached). A path dependency is therefore counted as path even if it has a
// checksum, and the three counters add up to the number of outcomes.
void log_sync_outcomes(std::string_view label, std::span<const std::pair<std::string, core::InstallOutcome>> outcomes) {
    if (outcomes.empty()) return;
    std::size_t fresh = 0;
    std::size_t cached = 0;
    std::size_t path = 0;
    std::vector<std::string> details;
    for (const auto& [name, outcome] : outcomes) {
        std::string detail;
        const auto* dir = outcome.source ? std::get_if<core::LockedSource::Path>(&outcome.source->value) : nullptr;
        if (dir != nullptr) {
            ++path;
            detail = "path dep at " + ::quarn::package::path_util::display(dir->path);
        } else if (outcome.checksum) {
            ++fresh;
            // Shows the first 12 characters; a shorter checksum is printed whole, as substr stops
            // at the end of the string.
            detail = fmt::format("fresh (sha256 {}\u2026)", outcome.checksum->substr(0, 12));
        } else {
            ++cached;
            detail = "cache hit";
        }
        details.push_back(fmt::format("[{}]   {} @ {} \u2192 {}", label, name, outcome.installed.version, detail));
    }
    log::info(kAccessTarget, "[{}] sync complete: {} package(s) \u2014 {} fresh, {} cached, {} path", label,
              outcomes.size(), fresh, cached, path);
    // The detail lines were collected in the loop so that they can follow the summary, whose
    // totals are known only after it.
    for (const auto& line : details) log::debug(kAccessTarget, "{}", line);
}

}  // namespace vo::commands::quarn
