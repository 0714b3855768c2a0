/*
 * Runs the Launcher's installer as a child process and turns what it prints and how it ends into
 * progress reports or an AppError that a person can act on. sidefx_install_via_launcher drives the
 * whole path: locate the program, install, check the result, record the installation, then send
 * the completing event. Each step needs the one before it to succeed, so a failed check leaves the
 * build unrecorded. The silence limit is shared between calls; an install reads it once near its
 * start, so a change affects later runs.
 */
#include "commands/sidefx/launcher.hpp"

#include "commands/houdini/platform_paths.hpp"
#include "commands/houdini/privileged.hpp"
#include "commands/sidefx/install.hpp"
#include "commands/sidefx/install_linux.hpp"
#include "commands/sidefx/text_lines.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "model/host_platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

namespace vo::commands::sidefx {

namespace fs = std::filesystem;
namespace log = foundation::log;
namespace process = foundation::process;
using foundation::text::trim_ascii;
using text::lines_of;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLauncherTarget = "vostrelle_desktop_lib::commands::sidefx::launcher";
// Ends up in the --accept-EULA argument, so each install run started here accepts the agreement of
// this date.
constexpr std::string_view kEulaDate = "2021-10-13";
// Name fragments that mark a build other than the default one. They are searched for in a
// lower-cased line, so an entry with a capital letter would not match.
constexpr std::array<std::string_view, 10> kVariantMarkers = {"-py2",   "-py3",   "-py37",     "-py39", "-py310",
                                                              "-py311", "-py312", "-launcher", "-gcc9", "-qt6"};

// Held in an atomic, so a setter on one thread and an install on another do not race. The starting
// value of 300'000 ms is five minutes.
std::atomic<std::int64_t>& silence_ms() {
    static std::atomic<std::int64_t> ms{300'000};
    return ms;
}

std::string lower(std::string_view s) {
    // Works byte by byte. The lambda takes an unsigned char because std::tolower is undefined for
    // the negative values that a plain char can hold.
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string path_text(const fs::path& p) { return foundation::utf8::from_lossy(p.native()); }

bool on_linux() { return model::host_platform() == model::project::Platform::Linux; }

}  // namespace

// An empty result covers a missing program, a path whose status cannot be read and, on Linux, an
// install folder that the user cannot write to.
std::optional<fs::path> find_houdini_installer_cli() {
    const auto paths = houdini::platform_paths();
    // With an error_code the file system calls report trouble here, where the plain overloads
    // would throw.
    std::error_code ec;
    (void)fs::status(paths.launcher_cli, ec);
    if (ec || !fs::exists(paths.launcher_cli, ec)) return std::nullopt;
    // The Launcher's installer runs as the user: into a folder that is not
    // the user's, the build archive's route (with its prompt) installs instead.
    if (on_linux() && !houdini::privileged::writable_by_user(paths.install_target)) return std::nullopt;
    return paths.launcher_cli;
}

std::chrono::milliseconds launcher_silence_limit() { return std::chrono::milliseconds(silence_ms().load()); }
void set_launcher_silence_limit(std::chrono::milliseconds limit) { silence_ms().store(limit.count()); }

// Keeps what stands before the first line that starts with "Usage:". For the lines "Error: x",
// "Usage: y", "z" the usage index is 1, so one line is kept and the result is "Error: x". Without
// a usage line the whole text is kept.
std::string extract_launcher_error(std::string_view text) {
    const auto lines = lines_of(text);
    std::size_t usage = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (trim_ascii(lines[i]).starts_with("Usage:")) {
            usage = i;
            break;
        }
    }
    std::size_t keep = lines.size();
    // When the usage text comes first there is nothing before it to show, so up to 30 lines of it
    // are kept instead of an empty message. Empty input also lands here and keeps zero lines.
    if (usage == 0) keep = std::min<std::size_t>(30, lines.size());
    else if (usage < lines.size()) keep = usage;
    std::string out;
    for (std::size_t i = 0; i < keep; ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return std::string(trim_ascii(out));
}

// Waits until the installer exits or exceeds the silence limit. Standard output feeds the progress
// callback, while standard error is collected and used to explain a failed exit.
std::expected<void, AppError> install_via_launcher(const LauncherProgress& progress, const fs::path& installer,
                                                   const std::string& full_version) {
    // On Linux the version becomes part of a folder name below, so it is checked before any path
    // or process is made from it.
    if (on_linux() && !is_plain_version(full_version))
        return std::unexpected(AppError(model::ErrorCode::ValidationError, "Invalid Houdini version: " + full_version));
    const std::string eula = "--accept-EULA=SideFX-" + std::string(kEulaDate);
    log::info(kLauncherTarget, "Launching houdini_installer: install --product Houdini --version {} {}", full_version,
              eula);
    progress("Launching Houdini Launcher...");

    const auto silence = launcher_silence_limit();
    std::vector<std::string> errors;
    process::Command cmd{.program = path_text(installer),
                         .args = {"install", "--product", "Houdini", "--version", full_version, eula, "-v"}};
    // On Linux the Launcher is told where: the folder discovery looks in.
    if (on_linux())
        cmd.args.insert(cmd.args.end() - 1,
                        {"--installdir", path_text(houdini::platform_paths().install_target / ("hfs" + full_version))});
    cmd.own_process_group = true;
    process::RunOptions options;
    // Both streams are consumed line by line in on_line, so neither needs to be captured as a
    // whole as well.
    options.out.capture = false;
    options.err.capture = false;
    // The limit applies to silence and not to the total time, so a long install that keeps
    // printing may run on.
    options.idle_limit = silence;
    // The callback holds references to progress and errors, which are locals or parameters of this
    // function; that works because the run ends before they go away.
    options.on_line = [&](process::OutputStream stream, std::string_view line) {
        if (stream == process::OutputStream::Stdout) {
            log::debug(kLauncherTarget, "houdini_installer> {}", log::escape_line(line));
            progress(line);
        } else {
            log::debug(kLauncherTarget, "houdini_installer! {}", log::escape_line(line));
            errors.emplace_back(line);
        }
    };
    auto result = process::run(std::move(cmd), options);
    if (!result)
        return std::unexpected(AppError::houdini("Failed to spawn houdini_installer: " + result.error().message()));
    // The cast drops fractions for the messages: a limit of 1500 ms reads as 1 second.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence).count();
    // Tested before the exit status, so that a silent Launcher gets the advice to sign in and not
    // the general exit-code message.
    if (result->idle_timed_out) {
        log::error(kLauncherTarget, "houdini_installer produced no output for {}s — killing", seconds);
        return std::unexpected(AppError::houdini(fmt::format(
            "Houdini Launcher was silent for {} seconds — it's likely waiting for credentials. Open the Houdini "
            "Launcher app, sign in to your SideFX account, then retry.",
            seconds)));
    }
    if (result->status.success()) {
        log::info(kLauncherTarget, "houdini_installer install succeeded for version {}", full_version);
        return {};
    }
    // A process that ended without an exit code has no value here.
    const std::string code = result->status.code() ? std::to_string(*result->status.code()) : "unknown";
    std::string joined;
    for (const auto& line : errors) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    // Only the search uses the lowered copy, so both phrases must stay in lower case; the message
    // below quotes the text with its own capitals.
    const std::string lowered = lower(joined);
    if (lowered.find("no login information") != std::string::npos ||
        lowered.find("use --settings-file") != std::string::npos)
        return std::unexpected(AppError::houdini(
            "The SideFX Houdini Launcher isn't signed in, so it can't install Houdini. Open the Houdini Launcher app, "
            "sign in to your SideFX account, then retry."));
    std::string message = "Houdini Launcher install failed (exit=" + code + ").";
    if (const std::string detail = extract_launcher_error(joined); !detail.empty())
        message += "\n\nLauncher output:\n" + detail;
    return std::unexpected(AppError::houdini(message));
}

// Failing to start `list` is an error, but a `list` that cannot answer the question lets the
// install stand, since the installer has already reported success.
std::expected<void, AppError> verify_launcher_install(const fs::path& installer, const std::string& full_version) {
    auto result = process::run({.program = path_text(installer), .args = {"list"}});
    if (!result)
        return std::unexpected(
            AppError::houdini("Failed to run `houdini_installer list`: " + result.error().message()));
    if (!result->status.success()) {
        const std::string code = result->status.code() ? std::to_string(*result->status.code()) : "?";
        log::warn(kLauncherTarget, "`houdini_installer list` exited {}; skipping variant verification", code);
        return {};
    }
    const std::string output = foundation::utf8::from_lossy(result->out);
    bool mentioned = false;
    for (std::string_view line : lines_of(output)) {
        // Other installed versions may have variants of their own, so lines that do not contain
        // the requested version are passed over.
        if (line.find(full_version) == std::string_view::npos) continue;
        mentioned = true;
        const std::string lowered = lower(line);
        for (std::string_view marker : kVariantMarkers) {
            if (lowered.find(marker) == std::string::npos) continue;
            return std::unexpected(AppError::houdini(fmt::format(
                "Houdini Launcher installed a non-default variant (marker '{}' in: '{}'). This is unexpected — we "
                "asked for the default VFX-Reference-Platform build. Please uninstall it via the Installed tab or "
                "the Launcher, and report this with the full `houdini_installer list` output.",
                marker, trim_ascii(line))));
        }
    }
    // No matching line means there was nothing to judge, which is logged as a warning and kept
    // apart from the confirmed case below.
    if (!mentioned) {
        log::warn(kLauncherTarget,
                  "`houdini_installer list` did not mention version {} — cannot verify variant. Full output:\n{}",
                  full_version, output);
        return {};
    }
    log::info(kLauncherTarget, "Variant verification OK for {} (no non-default markers in `list` output)",
              full_version);
    return {};
}

// Shares its test with the install itself, so on Linux it also answers false when the install
// folder is not writable.
bool sidefx_has_launcher_cli() { return find_houdini_installer_cli().has_value(); }

std::expected<void, AppError> sidefx_install_via_launcher(const table::Context& ctx, const std::string& download_id,
                                                          const std::string& version, const std::string& build_number) {
    auto installer = find_houdini_installer_cli();
    if (!installer)
        return std::unexpected(AppError::houdini("Houdini Launcher is not installed. Install it from " +
                                                 std::string(kLauncherPage) + " and retry."));
    if (version.empty() || build_number.empty())
        return std::unexpected(AppError(model::ErrorCode::ValidationError, "version and build_number are required"));
    // The series "21.0" and the build "440" give "21.0.440", the form used for the install, the
    // check and the record.
    const std::string full_version = version + "." + build_number;
    if (auto done = install_via_launcher(launcher_reporter(ctx, download_id), *installer, full_version); !done)
        return done;
    if (auto verified = verify_launcher_install(*installer, full_version); !verified) return verified;
    // Reached after the check has passed. The completing event follows the record, so a listener
    // reacting to it comes after the attempt to record.
    record_managed_installation(full_version, build_number, RecordFailures::Dropped);
    emit_progress(ctx, download_id, "install_complete", 100.0, 0, 0, "Installation complete");
    return {};
}

}  // namespace vo::commands::sidefx
