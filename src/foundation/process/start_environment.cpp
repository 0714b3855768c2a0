/*
 * Supplies the variables children start with, from the copy made by `keep_start_environment` or,
 * while there is none, from the live `environ`. `child_environment` and `start_environment_value`
 * both ask `kept()` which source applies, so a lookup and a child agree.
 */
#include "foundation/process/start_environment.hpp"

#include <cstdlib>

extern char** environ;

namespace vo::foundation::process {
namespace {

// Written once, before any thread exists, and only read afterwards.
std::optional<std::vector<std::string>>& kept() {
    static std::optional<std::vector<std::string>> entries;
    return entries;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

template <typename Visit>
void for_each_entry(Visit&& visit) {
    if (const auto& entries = kept()) {
        for (const auto& e : *entries) visit(std::string_view(e));
        return;
    }
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) visit(std::string_view(*e));
}

}  // namespace

void keep_start_environment() {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    kept() = std::move(entries);
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for_each_entry([&](std::string_view entry) {
        if (entry.find('=') == std::string_view::npos) return;
        // Overridden names are left out here and added once below, so a child never gets both:
        // "A=1" with an override of A to 2 gives just "A=2".
        if (overrides.contains(std::string(name_of(entry)))) return;
        env.emplace_back(entry);
    });
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

std::optional<std::string> start_environment_value(std::string_view name) {
    if (!kept()) {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }
    for (const auto& e : *kept()) {
        const std::string_view entry(e);
        // The size test keeps the index in range, and the '=' test demands the whole name, so
        // "PATH" does not match "PATHEXT=x". An entry "A=" yields an empty string, not nothing.
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name))
            return std::string(entry.substr(name.size() + 1));
    }
    return std::nullopt;
}

}  // namespace vo::foundation::process
