#pragma once
// Which version of a package a project's spec uses. One rule, asked by the
// project's generated manifest and by everything that reads that project's
// packages (required variables, the launch environment, hooks, package
// set-ups, the marketplace), so none of them reads or downloads a version the
// sync does not install.
//
//   ProjectPinner pinner(project.houdini_version, read_previous_pins(dir / "quarn.toml"), run_registries,
//                        installed);
//   auto pin = pinner.pin("acme/tools", std::nullopt);
//   if (!pin.left_out()) use(pin.name, pin.version);
//
// Dev and local packages are not its business: callers take them first.

#include "commands/quarn/run_registries.hpp"
#include "quarn/core/registry/registry_set.hpp"
#include "quarn/core/store/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::quarn {

enum class PinKind {
    Exact,        // the spec's own version text, whether installed or not
    Suited,       // a build whose Houdini range admits the project's Houdini
    Unsuited,     // no build admits it: the first build that is not yanked
    Installed,    // the registries gave no answer or an error status: a version on this machine (see `suits`)
    AllYanked,    // left out: every build is yanked
    NotFound,     // left out: the registries answer that the package does not exist
    Unreachable,  // left out: the registries gave no answer or an error status, and no version is installed
};

struct SpecPin {
    PinKind kind = PinKind::Exact;
    std::string name;     // the package as the manifest names it (the build's own name when a registry chose)
    std::string version;  // empty when left out
    std::string detail;   // the registries' error, for NotFound, Unreachable and Installed
    // The error status a registry answered with, for Unreachable and Installed;
    // none when no answer came at all.
    std::optional<std::uint16_t> status;
    // Whether the version's Houdini range admits the project's Houdini, for
    // Unsuited (never) and Installed (as the installed manifest says).
    bool suits = true;
    // A registry answered, but its answer did not read (a body that is not
    // the record asked for, or one that stopped coming), for Unreachable: it
    // was asked, unlike one that gave no answer.
    bool unreadable = false;

    [[nodiscard]] bool left_out() const {
        return kind == PinKind::AllYanked || kind == PinKind::NotFound || kind == PinKind::Unreachable;
    }
};

// A package a project's manifest leaves out, and why, in words for the user.
struct LeftOutPackage {
    std::string name;
    std::string why;
    friend bool operator==(const LeftOutPackage&, const LeftOutPackage&) = default;
};
[[nodiscard]] LeftOutPackage left_out_package(std::string_view name, const SpecPin& pin);
// "acme/a (why), acme/b (why)".
[[nodiscard]] std::string describe_left_out(const std::vector<LeftOutPackage>& left_out);

// A project's spec split as its manifest is written: at its last "@" only when
// that is neither its first nor its last character, so "acme/tool@" is a name
// of its own (which no registry knows), never "acme/tool" without a version.
struct ProjectSpec {
    std::string_view name;
    std::optional<std::string_view> version;
};
[[nodiscard]] ProjectSpec split_project_spec(std::string_view spec);

// The build a spec without a version (or "latest") pins among the registries'
// builds, in their order: the first that is not yanked and whose Houdini range
// admits the project's Houdini (a build without a range, or a project without a
// Houdini version, admits any); for "latest" the highest such build, of equal
// versions the last listed. When none admits it, the first that is not yanked,
// with `suits` false. No build when every one is yanked.
struct BuildChoice {
    const ::quarn::core::RegistryEntry* build = nullptr;
    bool suits = true;
};
[[nodiscard]] BuildChoice choose_build(const std::vector<::quarn::core::RegistryEntry>& builds,
                                       std::string_view houdini_version, bool latest);

// Package name to the exact version a project's previous manifest pinned.
using PreviousPins = std::map<std::string, std::string, std::less<>>;
// Nothing when the file is missing or does not read.
[[nodiscard]] PreviousPins read_previous_pins(const std::filesystem::path& manifest_file);

class ProjectPinner {
public:
    using InstalledSource = std::function<std::vector<::quarn::core::InstalledPackage>()>;

    // `registries` is the run's (shared with its other steps); the installed
    // source is asked at most once, and only when a spec needs it.
    ProjectPinner(std::string houdini_version, PreviousPins previous, std::shared_ptr<RunRegistries> registries,
                  InstalledSource installed);

    // The spec's name and its version text. An exact version is pinned as
    // written, installed or not, and asks nothing: a version that cannot be
    // had is the sync's failure to report. "latest" or no version asks the
    // run's registries for the package's builds.
    [[nodiscard]] SpecPin pin(std::string_view name, const std::optional<std::string_view>& version);

    // Builds the registry set now (once); why it cannot be built.
    [[nodiscard]] std::expected<void, std::string> registries_ready();

private:
    SpecPin installed_fallback(std::string_view name, const ::quarn::core::RegistryError& error, bool unreadable);

    std::string houdini_version_;
    PreviousPins previous_;
    std::shared_ptr<RunRegistries> registries_;
    InstalledSource installed_source_;
    std::optional<std::vector<::quarn::core::InstalledPackage>> installed_;
};

}  // namespace vo::commands::quarn
