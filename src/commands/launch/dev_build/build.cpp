/*
 * Runs the prepack scripts of a project's dev packages one package after another and stops at the
 * first failure. run_dev_package_builds selects the packages, records the start, opens the log and
 * hands each package to the script runner together with its environment and a DevBuildSink. The
 * runner calls back into that sink, which spawns a script and lets an OutputPump turn its two
 * pipes into console lines before the exit code is collected. Channel and log travel by reference
 * through all of this, so both must outlive the build. The start has to be recorded before the
 * first line, because recording it clears the buffered build.
 */
#include "commands/launch/dev_build/build.hpp"

#include "commands/houdini/discovery.hpp"
#include "commands/houdini/version.hpp"
#include "commands/launch/records.hpp"
#include "db/package_links.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/output_lines.hpp"
#include "foundation/process/spawn.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/package/manifest.hpp"
#include "quarn/package/platform.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace vo::commands::launch::dev_build {

namespace fs = std::filesystem;
namespace log = foundation::log;
namespace process = foundation::process;
using model::AppError;
using ::quarn::core::Environment;

namespace {

// Same target text as in console.cpp, so a build's entries in the application log can be filtered
// together.
constexpr std::string_view kDevBuildTarget = "vostrelle_desktop_lib::launch::dev_build";

// One package that has work to do. It owns its data, so it stays valid after the database rows are
// gone.
struct BuildablePackage {
    std::string name;
    fs::path path;
    ::quarn::package::PackageManifest manifest;
    // Already resolved for the requested profile and not empty, since packages without scripts are
    // dropped before this is filled.
    std::vector<std::string> prepack;
};

// The dev packages with prepack scripts for `profile`, in listing order; a
// package whose manifest cannot be read is left out with a warning.
std::expected<std::vector<BuildablePackage>, AppError> buildable_packages(std::string_view project_id,
                                                                          std::string_view profile) {
    std::vector<db::DevPackage> rows;
    {
        // The inner block ends the connection's lifetime before any manifest is read, so slow file
        // access does not keep the database open.
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(conn.error());
        auto listed = db::dev_packages::db_list_dev_packages(*conn, project_id);
        if (!listed) return std::unexpected(listed.error());
        rows = std::move(*listed);
    }
    std::vector<BuildablePackage> out;
    for (auto& row : rows) {
        const fs::path manifest_path = fs::path(row.path) / "quarn.toml";
        auto manifest = ::quarn::package::PackageManifest::from_path(manifest_path);
        if (!manifest) {
            log::warn(kDevBuildTarget, "dev-build: skipping '{}' — cannot load {}: {}", row.name,
                      manifest_path.string(), manifest.error().message());
            continue;
        }
        // Resolved while the manifest is still in place; it is moved into the list below. A
        // package without scripts for this profile is left out here and so is missing from the
        // announced package count.
        auto prepack = manifest->stage.resolved_for_profile(profile).prepack;
        if (prepack.empty()) continue;
        out.push_back(
            BuildablePackage{std::move(row.name), fs::path(row.path), std::move(*manifest), std::move(prepack)});
    }
    return out;
}

// The majors the scripts get from the installed Houdini builds, or nothing
// when the application's own environment already sets them (the scripts
// inherit that value) or no Houdini is installed.
std::optional<std::string> houdini_majors(const DevBuildChannel& channel, const BuildLog& log) {
    // A value that is not valid UTF-8 counts as unset, so discovery goes on and its result is
    // handed to the scripts instead.
    if (const char* own = std::getenv("QUARN_HOUDINI_MAJORS"); own != nullptr && foundation::utf8::is_valid(own)) {
        emit_line(channel, log, "info", fmt::format("Using QUARN_HOUDINI_MAJORS={} from the environment", own));
        return std::nullopt;
    }
    auto installs = houdini::discover_houdini_installations();
    // Failed discovery does not fail the build; the scripts then run without the variable.
    if (!installs) return std::nullopt;
    const auto majors = houdini::version::installed_majors(*installs);
    if (majors.empty()) return std::nullopt;
    // Space-separated in one variable: majors 20 and 21 become "20 21".
    std::string joined = fmt::format("{}", fmt::join(majors, " "));
    emit_line(channel, log, "info",
              fmt::format("Providing QUARN_HOUDINI_MAJORS={} from installed Houdini versions", joined));
    return joined;
}

// Builds only the variables added for this package. The profile is present in every case, the
// other two depend on the manifest, the host and the installed Houdini versions.
Environment build_environment(const BuildablePackage& package, std::string_view profile,
                              const std::optional<std::string>& majors) {
    Environment env{{"QUARN_BUILD_PROFILE", std::string(profile)}};
    const auto host = ::quarn::package::Platform::current();
    // A package that lists no platforms gets no QUARN_PLATFORM, so its scripts can tell that case
    // from a platform-specific build.
    if (!package.manifest.compat.platforms.empty() && host != ::quarn::package::Platform::Universal) {
        env["QUARN_PLATFORM"] = std::string(host.name());
    }
    if (majors) env["QUARN_HOUDINI_MAJORS"] = *majors;
    return env;
}

// Reads a script's two output pipes in one loop, so the lines of each stream
// keep their order and the streams interleave as their bytes arrive.
class OutputPump {
public:
    // The callbacks keep references to the channel and the log, so a pump must not outlive either.
    OutputPump(const DevBuildChannel& channel, const BuildLog& log)
        : out_([&channel, &log](std::string_view line) { emit_line(channel, log, "stdout", line); }),
          err_([&channel, &log](std::string_view line) { emit_line(channel, log, "stderr", line); }) {}

    // Streams until both pipes end. Once the child has ended, pipes that a
    // process it left behind holds open are read for `kLeftoverOutputGrace`
    // more, then that process group is killed.
    void run(process::Child& child, foundation::UniqueFd out, foundation::UniqueFd err) {
        // Takes ownership of both pipe ends; each stream keeps its own splitter, so a partial line
        // of one is never joined to bytes of the other.
        std::array<Stream, 2> streams{Stream{std::move(out), &out_}, Stream{std::move(err), &err_}};
        // Empty while the child runs; set once, when its end is first seen, and from then on the
        // deadline for leftover output.
        std::optional<std::chrono::steady_clock::time_point> drain_until;
        for (;;) {
            std::vector<pollfd> fds;
            // Runs parallel to the front of fds: owners[i] belongs to fds[i]. The exit descriptor
            // is appended after the streams so that these indices keep matching.
            std::vector<Stream*> owners;
            for (auto& s : streams) {
                if (!s.fd) continue;
                fds.push_back(pollfd{s.fd.get(), POLLIN, 0});
                owners.push_back(&s);
            }
            if (fds.empty()) return;
            // Once the end has been seen, the exit descriptor must leave the poll set: it would
            // stay readable and turn the loop into a busy wait.
            const bool watch_exit = !drain_until && child.exit_fd() >= 0;
            if (watch_exit) fds.push_back(pollfd{child.exit_fd(), POLLIN, 0});
            // With an exit descriptor, poll can sleep until something happens. Without one, it
            // wakes every 200 ms so that has_ended is asked again.
            int timeout_ms = watch_exit ? -1 : 200;
            if (drain_until) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *drain_until - std::chrono::steady_clock::now());
                // Reached only while a pipe is still open, since the loop returns earlier when
                // both have ended.
                if (left.count() <= 0) {
                    log::warn(kDevBuildTarget,
                              "dev-build: a process left behind by the build script still holds its "
                              "output open; stopping it");
                    (void)child.kill_group(SIGKILL);
                    for (auto& s : streams) close(s);
                    return;
                }
                // Sleeps at most 200 ms and never past the deadline: with 120 ms left the timeout
                // is 120, with 3000 ms left it is 200.
                timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 200));
            }
            const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms);
            // An interrupted poll is harmless: revents were set to 0 above, so nothing is read and
            // the loop polls again. Other errors end the streaming.
            if (ready < 0 && errno != EINTR) {
                for (auto& s : streams) close(s);
                return;
            }
            for (std::size_t i = 0; i < owners.size(); ++i) {
                // Tests for any event, not just POLLIN, because a closed pipe may report only
                // POLLHUP; the read then returns 0 and closes the stream.
                if (fds[i].revents != 0) read_some(*owners[i]);
            }
            if (!drain_until && child.has_ended()) {
                drain_until = std::chrono::steady_clock::now() + kLeftoverOutputGrace;
            }
        }
    }

private:
    struct Stream {
        foundation::UniqueFd fd;
        process::LineSplitter* lines;
    };

    // Does nothing on a stream that is already closed, so finish runs once per stream even when
    // both are closed in a sweep.
    static void close(Stream& s) {
        if (!s.fd) return;
        s.fd = foundation::UniqueFd();
        s.lines->finish();
    }

    // Does a single read per wake-up, so a script flooding one pipe cannot keep the other from
    // being read. An interrupted or not-ready read leaves the stream open for the next round.
    static void read_some(Stream& s) {
        std::array<char, process::kForwardBufferSize> buffer{};
        const ssize_t n = ::read(s.fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            s.lines->feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(s);
        }
    }

    process::LineSplitter out_;
    process::LineSplitter err_;
};

}  // namespace

void DevBuildSink::info(std::string_view message) const { emit_line(channel_, log_, "info", message); }

void DevBuildSink::warn(std::string_view message) const { emit_line(channel_, log_, "stderr", message); }

// Only a failed spawn or wait is an error here; a nonzero exit code is returned as a value for the
// runner to judge.
std::expected<std::int32_t, std::string> DevBuildSink::run(::quarn::core::PreparedScript script) const {
    emit_line(channel_, log_, "info", fmt::format("$ {}", script.command));
    auto child = process::spawn_dispatch(script.command, script.cwd, script.env, label_, "build");
    if (!child) return std::unexpected(child.error().message());
    OutputPump pump(channel_, log_);
    // Must come before wait: a child that fills a pipe nobody reads would block and never exit.
    pump.run(*child, child->take_stdout(), child->take_stderr());
    auto status = child->wait();
    if (!status) return std::unexpected(fmt::format("Failed to wait for build process: {}", status.error().message()));
    return status->code().value_or(-1);
}

std::expected<DevBuildOutcome, AppError> build_dev_packages(const DevBuildChannel& channel, std::string_view project_id,
                                                            std::optional<std::string> profile) {
    return run_dev_package_builds(channel, project_id, profile.value_or("release"));
}

std::expected<DevBuildOutcome, AppError> run_dev_package_builds(const DevBuildChannel& channel,
                                                                std::string_view project_id, std::string_view profile) {
    auto packages = buildable_packages(project_id, profile);
    if (!packages) return std::unexpected(packages.error());
    // Returns before anything is recorded, so the console's buffered build and the previous log
    // stay as they were.
    if (packages->empty()) return DevBuildOutcome{};

    DevBuildStart start{packages->size(), std::string(profile), 0};
    record_start(channel, start);
    if (channel.events != nullptr) {
        const auto count = packages->size();
        emit_launch_progress(
            *channel.events, project_id, LaunchPhase::Building,
            count == 1 ? std::string("Building 1 package...") : fmt::format("Building {} packages...", count));
    }
    auto log = rotate_and_open_build_log(project_id, profile);
    if (!log) return std::unexpected(log.error());

    // Looked up once, so every package of this build sees the same majors and the info line
    // appears once.
    const auto majors = houdini_majors(channel, *log);
    std::uint64_t built = 0;
    for (const auto& package : *packages) {
        emit_line(channel, *log, "info", fmt::format("=== Building {} (profile: {}) ===", package.name, profile));
        const auto env = build_environment(package, profile, majors);
        DevBuildSink sink("dev-build:" + package.name, channel, *log);
        // Scripts run through the sink, so their output has already reached the console when this
        // returns.
        auto ran = ::quarn::core::run_prepack(package.manifest, package.prepack, package.path, env, sink);
        if (!ran) {
            // The cause goes to the application log only; the console and the build log get the
            // message alone.
            if (auto cause = ran.error().cause()) {
                log::warn(kDevBuildTarget, "dev-build: '{}' failed: {}: {}", package.name, ran.error().message(),
                          *cause);
            }
            emit_line(channel, *log, "stderr", ran.error().message());
            // Later packages are not tried. If the second of three fails, built is 1 and the
            // outcome names the second.
            return finish(channel, *log, built, package.name, false);
        }
        ++built;
    }
    return finish(channel, *log, built, std::nullopt, true);
}

}  // namespace vo::commands::launch::dev_build
