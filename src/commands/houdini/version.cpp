/*
 * Turns dotted version text into numbers that can be ordered, and uses them to pick an installed
 * build. Text is cut at its dots and the parts read as integers, so ordering is numeric rather
 * than alphabetical. Lookups pass over records not marked valid. Nothing is kept between calls.
 */
#include "commands/houdini/version.hpp"

#include <algorithm>
#include <charconv>

namespace vo::commands::houdini::version {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> read_number(std::string_view part) {
    // std::from_chars takes no leading plus, so one is dropped here; a second one fails the digit
    // test below.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Digits alone can still overflow 64 bits ("18446744073709551616"), which ends here as no
    // number.
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return value;
}

// The result has at least one part, even for empty text, so callers may use back(). Adjacent dots
// give an empty part. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

std::vector<std::uint64_t> version_sort_key(std::string_view text) {
    std::vector<std::uint64_t> key;
    for (auto part : split_dots(text))
        if (auto n = read_number(part)) key.push_back(*n);
    return key;
}

std::optional<std::pair<std::string, std::string>> parse_version_build(std::string_view text) {
    auto in_run = [](char c) { return is_digit(c) || c == '.'; };
    auto begin = std::find_if(text.begin(), text.end(), in_run);
    if (begin == text.end()) return std::nullopt;
    auto end = std::find_if_not(begin, text.end(), in_run);
    std::string_view run(begin, end);
    while (!run.empty() && run.front() == '.') run.remove_prefix(1);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);

    auto parts = split_dots(run);
    std::string build;
    if (parts.size() >= 3) {
        for (std::size_t i = 2; i < parts.size(); ++i) {
            if (i > 2) build += '.';
            build += parts[i];
        }
    } else {
        build = std::string(parts.back());
    }
    return std::pair{std::string(run), std::move(build)};
}

std::optional<std::string> choose_version(const std::optional<std::string>& from_name,
                                          const std::optional<std::string>& from_metadata) {
    // The added dot keeps "21.05" from counting as an extension of "21.0".
    if (from_name && from_metadata) return from_name->starts_with(*from_metadata + ".") ? *from_name : *from_metadata;
    if (from_name) return from_name;
    return from_metadata;
}

// The result points into `list`, so it lasts only as long as that vector is neither changed nor
// destroyed.
const HoudiniInstallation* find_matching_installation(const std::vector<HoudiniInstallation>& list,
                                                      std::string_view requested) {
    for (const auto& install : list)
        if (install.is_valid && install.version == requested) return &install;

    const std::string prefix = std::string(requested) + ".";
    const HoudiniInstallation* best = nullptr;
    std::vector<std::uint64_t> best_key;
    for (const auto& install : list) {
        if (!install.is_valid || !install.version.starts_with(prefix)) continue;
        // Numeric keys put 21.0.1000 above 21.0.440, which a text comparison would reverse.
        auto key = version_sort_key(install.version);
        // ">=" so that of equal keys the last one listed wins.
        if (best == nullptr || key >= best_key) {
            best = &install;
            best_key = std::move(key);
        }
    }
    return best;
}

std::vector<std::string> installed_majors(const std::vector<HoudiniInstallation>& list) {
    std::vector<std::uint64_t> majors;
    for (const auto& install : list) {
        if (!install.is_valid) continue;
        std::string_view text = install.version;
        // Without a dot the whole text is the major; one that is not a number is left out.
        if (auto n = read_number(text.substr(0, text.find('.')))) majors.push_back(*n);
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first; sorting
    // numbers puts 9 before 10.
    std::sort(majors.begin(), majors.end());
    majors.erase(std::unique(majors.begin(), majors.end()), majors.end());
    std::vector<std::string> out;
    for (auto m : majors) out.push_back(std::to_string(m));
    return out;
}

}  // namespace vo::commands::houdini::version
