#pragma once
// The package manager's own pinned uv: downloaded once into ~/.quarn/tools/uv,
// never looked up on the search path, and always run with an environment that
// isolates it from any other uv configuration, cache or Python.
//
//   if (auto ok = python::initialize(); !ok) return fail(ok.error());
//   auto out = python::run_uv_command({"pip", "compile", file, "--python-version", "3.11"});
//
// Every operation here blocks (download, unpacking, child processes): call it
// on the runtime's blocking pool, never on a worker.

#include "quarn/core/python/python_error.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::core::python {

inline constexpr std::string_view kUvVersion = "0.5.9";
inline constexpr std::string_view kUvBinaryName = "uv";
inline constexpr std::chrono::seconds kUvDownloadTimeout{300};
inline constexpr std::string_view kUvUserAgent = "quarn/0.31.1";

// One row of the release-asset table: the archive uv publishes for a build
// platform, with its SHA-256 when it is known.
struct UvAsset {
    std::string_view platform;  // quarn platform name: "macos-x86_64", "linux-x86_64"
    std::string_view name;      // "uv-x86_64-apple-darwin.tar.gz"
    std::optional<std::string_view> sha256;
};

[[nodiscard]] std::span<const UvAsset> uv_assets();

// Where the release archive comes from: "{base_url}/astral-sh/uv/releases/download/{version}/{asset}".
// A known `sha256` (here, or in the asset's row) is checked before anything
// is unpacked.
struct UvDownloadSource {
    std::string base_url = "https://github.com";
    std::optional<std::string> sha256;  // overrides the asset row's digest
};

// The process-wide download source; tests point it at a loopback server.
void set_uv_download_source(UvDownloadSource source);
[[nodiscard]] UvDownloadSource uv_download_source();

// The archive URL for the platform this program was built for; none when
// the asset table has no row for it.
[[nodiscard]] std::optional<std::string> uv_download_url();

// The same as quarn_root().
[[nodiscard]] std::expected<std::filesystem::path, PythonError> quarn_dir();

// The six variables set on every uv child, in order: UV_CACHE_DIR,
// UV_CONFIG_FILE, UV_NO_SYNC=1, UV_SYSTEM_PYTHON=0, UV_PYTHON_INSTALL_DIR,
// UV_PYTHON_DOWNLOADS=automatic.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, PythonError> uv_env();

// <root>/tools/uv, downloaded when nothing exists there (any existing entry
// counts as installed); the isolation file uv.toml is rewritten every time.
[[nodiscard]] std::expected<std::filesystem::path, PythonError> ensure_uv_binary();

// Makes sure the uv tool is installed before any Python work.
[[nodiscard]] std::expected<void, PythonError> initialize();

struct UvOutput {
    int exit_code = 0;
    std::string out;  // raw bytes
    std::string err;
};

// Runs the managed uv with `args` and the isolation environment on top of
// the program's own, without a time limit. A non-zero exit (or a signal)
// fails with UvCommand "UV command `uv {args joined by blanks}` failed" and
// uv's whole standard error.
[[nodiscard]] std::expected<UvOutput, PythonError> run_uv_command(std::span<const std::string> args);
[[nodiscard]] std::expected<UvOutput, PythonError> run_uv_command(std::initializer_list<std::string> args);

// Runs `uv python install {version}` unless this process already did so
// successfully for the same text. A uv failure reads
// "Failed to install managed Python {version}: {stderr}".
[[nodiscard]] std::expected<void, PythonError> ensure_managed_python(std::string_view version);

// The Python version texts that uv installed in this process.
struct InstalledPythonVersions {
    std::mutex mutex;
    std::set<std::string> versions;
};
[[nodiscard]] InstalledPythonVersions& installed_python_versions();

// ---- steps of the installation, exposed for tests --------------------------------

// Writes <root>/uv-cache, <root>/uv-config and <root>/uv-config/uv.toml.
[[nodiscard]] std::expected<void, PythonError> setup_uv_isolation(const std::filesystem::path& root);
// The text of uv.toml for `root`.
[[nodiscard]] std::string uv_isolation_config(const std::filesystem::path& root);
// Places the first regular entry whose path ends in "uv" at `binary` (mode
// 0755). The bytes go to a temporary sibling that is renamed into place, so
// `binary` only ever holds a complete file.
[[nodiscard]] std::expected<void, PythonError> extract_tar_gz(std::string_view archive,
                                                              const std::filesystem::path& binary);
[[nodiscard]] std::expected<void, PythonError> extract_zip(std::string_view archive,
                                                           const std::filesystem::path& binary);

}  // namespace quarn::core::python
