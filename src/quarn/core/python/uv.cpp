/*
 * Installs the pinned uv under the quarn root on first need and runs it as a child process with
 * its own cache, config and Python folders. run_uv_command goes through ensure_uv_binary first,
 * which downloads and unpacks the platform's archive if no binary stands there, then rewrites
 * uv.toml; only after that does the child start, with the variables from uv_env. The download
 * source and the set of installed Python versions are process-wide, each behind its own mutex, and
 * a third mutex lets one thread install while others wait. Failures travel back as PythonError
 * values, to which ensure_managed_python adds its context.
 */
#include "quarn/core/python/uv.hpp"

#include "foundation/io/atomic_file.hpp"
#include "foundation/io/write_all.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/curl.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/config/debug_path.hpp"
#include "quarn/core/python/python_types.hpp"
#include "quarn/package/path_util.hpp"
#include "quarn/package/platform.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

namespace quarn::core::python {
namespace fs = std::filesystem;
namespace log = vo::foundation::log;
namespace process = vo::foundation::process;
namespace curl = vo::foundation::curl;
using package::path_util::display;

namespace {

constexpr std::string_view kUvTarget = "quarn_core::python::uv";

// host_asset compares the first column with Platform::current().name(), so the texts must match
// exactly. The second column becomes the last part of the download URL, and its suffix selects the
// unpacking function in download_uv.
constexpr UvAsset kAssets[] = {
    {"macos-x86_64", "uv-x86_64-apple-darwin.tar.gz", std::nullopt},
    {"linux-x86_64", "uv-x86_64-unknown-linux-gnu.tar.gz", std::nullopt},
};

// A function-local static is built on first use, so the mutex is ready even for a caller that runs
// during another file's static initialization.
std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a bare reference, so source_mutex must be held for as long as the reference is used.
UvDownloadSource& source_storage() {
    static UvDownloadSource s;
    return s;
}

// Null means that no row fits this platform; uv_download_url turns it into nullopt and download_uv
// into UnsupportedPlatform. The pointer refers to the static table, so it stays valid.
const UvAsset* host_asset() {
    const auto platform = package::Platform::current().name();
    for (const auto& asset : kAssets)
        if (asset.platform == platform) return &asset;
    return nullptr;
}

// The source's digest wins over the asset row's, because a replaced source may serve a different
// archive under the same asset name. nullopt means there is no digest to compare.
std::optional<std::string> expected_sha256() {
    auto source = uv_download_source();
    if (source.sha256) return source.sha256;
    if (const auto* asset = host_asset(); asset && asset->sha256) return std::string(*asset->sha256);
    return std::nullopt;
}

// Writes two lowercase hex digits per byte, so the byte 0x0a becomes "0a" and a SHA-256 digest
// takes 64 characters. download_uv compares the texts exactly, so an expected digest must be
// lowercase as well.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Zero would read as success in an error_code, so a failure that left no number behind is reported
// as EIO.
std::error_code errno_code(int e) { return {e != 0 ? e : EIO, std::generic_category()}; }

// ---- HTTP ------------------------------------------------------------------------

struct HttpReply {
    long status = 0;
    std::string body;
};

// One GET with the package manager's User-Agent and a whole-request time-out;
// redirects are followed (release downloads redirect to a storage host).
std::expected<HttpReply, std::string> http_get(const std::string& url, std::chrono::seconds timeout) {
    auto handle = curl::make_easy();
    if (!handle) return std::unexpected("failed to create the HTTP client");
    curl::BodyCollector collector;
    curl::ErrorBuffer errors;
    curl::set_common(handle.get(), url,
                     {.total_timeout = timeout, .max_redirects = 10, .user_agent = std::string(kUvUserAgent)}, errors);
    curl::attach(handle.get(), collector);
    const CURLcode code = curl_easy_perform(handle.get());
    if (code != CURLE_OK) return std::unexpected(errors.message(code));
    // The HTTP status is handed back unjudged; download_uv decides which ones count as success.
    return HttpReply{curl::response_code(handle.get()), std::move(collector.body)};
}

// ---- placing the binary ------------------------------------------------------------

struct ArchiveReader {
    ::archive* a = archive_read_new();
    // Frees the reader on whichever path the extract functions leave. libarchive reads the
    // caller's memory in place, so the archive bytes must outlive this object.
    ~ArchiveReader() { archive_read_free(a); }
};

// Tests the suffix because the binary may sit in a folder of the archive:
// "uv-x86_64-unknown-linux-gnu/uv" matches, while "uv-x86_64-unknown-linux-gnu/uvx" does not.
bool ends_with_uv(std::string_view path) { return path.ends_with(kUvBinaryName); }

// The UTF-8 getter is tried when the plain one gives null. An entry without a readable name yields
// an empty text, which cannot end in "uv", so the extract loops pass over it.
std::string entry_path(archive_entry* entry) {
    if (const char* p = archive_entry_pathname(entry)) return vo::foundation::utf8::from_lossy(p);
    if (const char* p = archive_entry_pathname_utf8(entry)) return p;
    return {};
}

// Streams the current entry into a fresh temporary sibling of `binary` with
// mode 0755 and renames it into place; a failure removes the sibling, so a
// partial file never stands at the binary's path.
std::expected<void, PythonError> place_entry(::archive* a, const fs::path& binary, std::string_view read_op,
                                             std::string_view write_op) {
    // The temporary file has to be in the same folder as the binary: rename is atomic only within
    // one file system.
    fs::path tmp = vo::foundation::atomic_file::unique_tmp_sibling(binary);
    // O_EXCL and O_NOFOLLOW make the open fail when something already stands at the temporary
    // name, so no existing file or link target is written through. O_CLOEXEC keeps the descriptor
    // out of programs that other threads start meanwhile.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return std::unexpected(PythonError::io(write_op, binary, errno_code(errno)));
    // Usable only while fd is open, since it closes it; the rename step therefore cleans up by
    // itself. The error code is passed in, so errno is read before close and remove can change it.
    auto fail = [&](std::string_view op, std::error_code ec) {
        ::close(fd);
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(PythonError::io(op, binary, ec));
    };
    char buf[64 * 1024];
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) return fail(read_op, errno_code(archive_errno(a)));
        if (!vo::foundation::write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
            return fail(write_op, errno_code(errno));
        }
    }
    // The process umask may have narrowed the creation mode.
    if (::fchmod(fd, 0755) != 0) return fail("set permissions on", errno_code(errno));
    if (::close(fd) != 0) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(PythonError::io(write_op, binary, errno_code(errno)));
    }
    std::error_code ec;
    // Replaces whatever file or link stands at the path in one step, without following the link.
    fs::rename(tmp, binary, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(PythonError::io("rename", binary, ec));
    }
    return {};
}

std::expected<void, PythonError> create_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(PythonError::io("create directory", dir, ec));
    return {};
}

// Works in a fixed order: folder, whole archive into memory, status, digest, unpacking. Nothing is
// written at the binary's path until the status and any known digest have passed. ensure_uv_binary
// calls this under its install lock.
std::expected<void, PythonError> download_uv(const fs::path& binary) {
    auto url = uv_download_url();
    if (!url) return std::unexpected(error_case::UnsupportedPlatform{});
    log::info(kUvTarget, "Downloading UV from {}", *url);
    if (auto made = create_dir(binary.parent_path()); !made) return made;
    auto reply = http_get(*url, kUvDownloadTimeout);
    if (!reply) return std::unexpected(error_case::UvDownload{*url, reply.error()});
    // Redirects were already followed by http_get, so only 200 to 299 is a delivered archive; a
    // 404 ends here with its code in the error.
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(error_case::UvDownloadStatus{*url, static_cast<std::uint16_t>(reply->status)});
    log::info(kUvTarget, "Downloaded {} bytes", reply->body.size());
    if (auto want = expected_sha256()) {
        auto got = sha256_hex(reply->body);
        if (got != *want)
            return std::unexpected(
                error_case::UvDownload{*url, fmt::format("SHA-256 mismatch: expected {}, got {}", *want, got)});
    }
    std::expected<void, PythonError> placed;
    // The URL ends with the asset's name, so its suffix tells the format:
    // "uv-x86_64-apple-darwin.tar.gz" goes to extract_tar_gz.
    if (url->ends_with(".zip")) placed = extract_zip(reply->body, binary);
    else if (url->ends_with(".tar.gz")) placed = extract_tar_gz(reply->body, binary);
    else return std::unexpected(error_case::UnknownArchiveFormat{*url});
    if (!placed) return placed;
    std::error_code ec;
    (void)fs::status(binary, ec);
    // Looks at the path once more, so a binary that vanished after the rename is reported as
    // missing and not logged as installed.
    if (ec) return std::unexpected(error_case::UvBinaryMissing{binary});
    log::info(kUvTarget, "UV binary installed at {}", config::debug_path(binary));
    return {};
}

// TOML basic-string content: the path with '/' separators; a quote or a
// control character in a home folder's name cannot end the string.
std::string toml_path_text(const fs::path& p) {
    std::string out;
    for (char c : display(p)) {
        if (c == '\\') out += '/';
        else if (c == '"') out += "\\\"";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += c;
    }
    return out;
}

// Used for the log only. Quoting shows where each argument ends: the arguments python, install and
// 3.11 print as ["python", "install", "3.11"].
std::string debug_args(std::span<const std::string> args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:?}", vo::foundation::utf8::from_lossy(args[i]));
    }
    return out + "]";
}

}  // namespace

std::span<const UvAsset> uv_assets() { return kAssets; }

void set_uv_download_source(UvDownloadSource source) {
    std::lock_guard lock(source_mutex());
    source_storage() = std::move(source);
}

// Returns a copy made under the lock, so the caller can go on reading it while another thread sets
// a new source.
UvDownloadSource uv_download_source() {
    std::lock_guard lock(source_mutex());
    return source_storage();
}

std::optional<std::string> uv_download_url() {
    const auto* asset = host_asset();
    if (!asset) return std::nullopt;
    // Trailing slashes are dropped so that the format below adds the only separator; a base ending
    // in "//" gives the same URL as one without.
    auto base = uv_download_source().base_url;
    while (base.ends_with('/')) base.pop_back();
    return fmt::format("{}/astral-sh/uv/releases/download/{}/{}", base, kUvVersion, asset->name);
}

std::expected<fs::path, PythonError> quarn_dir() { return quarn_root(); }

// The folder names here must agree with setup_uv_isolation, which creates uv-cache and uv-config
// and writes the uv.toml that UV_CONFIG_FILE points to. Changing a name in one place alone would
// send uv to a missing config file or a second cache.
std::expected<std::vector<std::pair<std::string, std::string>>, PythonError> uv_env() {
    auto root = quarn_root();
    if (!root) return std::unexpected(std::move(root.error()));
    return std::vector<std::pair<std::string, std::string>>{
        {"UV_CACHE_DIR", (*root / "uv-cache").native()},
        {"UV_CONFIG_FILE", (*root / "uv-config" / "uv.toml").native()},
        {"UV_NO_SYNC", "1"},
        {"UV_SYSTEM_PYTHON", "0"},
        {"UV_PYTHON_INSTALL_DIR", (*root / "uv-python").native()},
        {"UV_PYTHON_DOWNLOADS", "automatic"},
    };
}

// Names the same cache folder as UV_CACHE_DIR in uv_env, so the file and the variable have to
// change together.
std::string uv_isolation_config(const fs::path& root) {
    return fmt::format("# QUARN UV isolation configuration\ncache-dir = \"{}\"\n", toml_path_text(root / "uv-cache"));
}

std::expected<void, PythonError> setup_uv_isolation(const fs::path& root) {
    log::debug(kUvTarget, "Setting up UV isolation in {}", config::debug_path(root));
    // The folders come first because the replacement below is called with Parents::MustExist and
    // needs uv-config to be there.
    if (auto made = create_dir(root / "uv-cache"); !made) return made;
    if (auto made = create_dir(root / "uv-config"); !made) return made;
    const auto file = root / "uv-config" / "uv.toml";
    // Replaced in one step: a uv started by another call may be reading it.
    auto written = vo::foundation::atomic_file::replace_file(
        file, uv_isolation_config(root),
        {.parents = vo::foundation::atomic_file::Parents::MustExist,
         .existing = vo::foundation::atomic_file::ExistingTarget::KeepItsOwnershipAndMode});
    if (!written) return std::unexpected(PythonError::io("write", file, written.error().code));
    log::info(kUvTarget, "UV isolation configured");
    return {};
}

// Creates the binary's folder itself, so it also works when called without download_uv. The scan
// stops at the first matching entry and ignores the rest; reaching the end without one gives
// UvBinaryNotInArchive.
std::expected<void, PythonError> extract_tar_gz(std::string_view archive_bytes, const fs::path& binary) {
    if (auto made = create_dir(binary.parent_path()); !made) return made;
    constexpr std::string_view kReadOp = "read UV tar archive for";
    ArchiveReader r;
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
    if (archive_read_open_memory(r.a, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
        return std::unexpected(PythonError::io(kReadOp, binary, errno_code(archive_errno(r.a))));
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(r.a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // ARCHIVE_WARN still delivers a usable entry, so only the worse results, ARCHIVE_FAILED
        // and ARCHIVE_FATAL, stop the scan. Asking for the next header also skips the data of an
        // entry that was passed over.
        if (rc < ARCHIVE_WARN) return std::unexpected(PythonError::io(kReadOp, binary, errno_code(archive_errno(r.a))));
        const auto path = entry_path(entry);
        // Only a regular file's bytes are taken: a link entry must never
        // become a link at the binary's path.
        if (!ends_with_uv(path) || archive_entry_filetype(entry) != AE_IFREG) continue;
        if (auto placed = place_entry(r.a, binary, "unpack UV binary to", "unpack UV binary to"); !placed)
            return placed;
        log::info(kUvTarget, "Extracted {} to {}", path, config::debug_path(binary));
        return {};
    }
    return std::unexpected(error_case::UvBinaryNotInArchive{});
}

// Scans like extract_tar_gz, but open and header failures carry libarchive's own text in a Zip
// error. Failures while the entry is copied out still come from place_entry as io errors.
std::expected<void, PythonError> extract_zip(std::string_view archive_bytes, const fs::path& binary) {
    ArchiveReader r;
    archive_read_support_format_zip(r.a);
    auto zip_error = [&] {
        // The text can be null, and building a string from a null pointer is undefined, hence the
        // fallback.
        const char* text = archive_error_string(r.a);
        return std::unexpected(error_case::Zip{text ? text : "invalid zip archive"});
    };
    if (archive_read_open_memory(r.a, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) return zip_error();
    if (auto made = create_dir(binary.parent_path()); !made) return made;
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(r.a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return zip_error();
        const auto path = entry_path(entry);
        if (!ends_with_uv(path) || archive_entry_filetype(entry) != AE_IFREG) continue;
        if (auto placed = place_entry(r.a, binary, "read UV binary from archive for", "write"); !placed) return placed;
        log::info(kUvTarget, "Extracted UV to {}", config::debug_path(binary));
        return {};
    }
    return std::unexpected(error_case::UvBinaryNotInArchive{});
}

std::expected<fs::path, PythonError> ensure_uv_binary() {
    auto root = quarn_dir();
    if (!root) return std::unexpected(std::move(root.error()));
    const auto binary = *root / "tools" / std::string(kUvBinaryName);
    std::error_code ec;
    (void)fs::status(binary, ec);
    // A missing file is reported through ec. Links are followed, so a dangling link counts as
    // missing too, and the rename in place_entry then replaces the link itself.
    if (ec) {
        // One installation at a time in this process; the rename keeps other
        // processes from ever seeing a partial binary.
        static std::mutex install;
        std::lock_guard lock(install);
        (void)fs::status(binary, ec);
        // The second look overwrites ec: a thread that waited while another installed finds it
        // clear and skips the download. A failed download leaves the path empty, so a later call
        // tries again.
        if (ec) {
            log::info(kUvTarget, "Downloading UV {} for the first time...", kUvVersion);
            if (auto done = download_uv(binary); !done) return std::unexpected(std::move(done.error()));
        }
    } else {
        log::debug(kUvTarget, "UV binary already exists at {}", config::debug_path(binary));
    }
    // Also runs when the binary was already there, so a deleted or edited uv.toml is restored
    // before the next uv reads it.
    if (auto iso = setup_uv_isolation(*root); !iso) return std::unexpected(std::move(iso.error()));
    return binary;
}

std::expected<void, PythonError> initialize() {
    auto binary = ensure_uv_binary();
    if (!binary) return std::unexpected(std::move(binary.error()));
    return {};
}

std::expected<UvOutput, PythonError> run_uv_command(std::initializer_list<std::string> args) {
    // The explicit span selects the other overload. It points into the list's own array, which
    // lives only until the end of the caller's expression, so it must not be stored.
    return run_uv_command(std::span<const std::string>(args.begin(), args.size()));
}

std::expected<UvOutput, PythonError> run_uv_command(std::span<const std::string> args) {
    auto binary = ensure_uv_binary();
    if (!binary) return std::unexpected(std::move(binary.error()));
    log::debug(kUvTarget, "Running UV command: {} {}", config::debug_path(*binary), debug_args(args));
    auto env = uv_env();
    if (!env) return std::unexpected(std::move(env.error()));
    process::Command cmd;
    cmd.program = binary->native();
    cmd.args.assign(args.begin(), args.end());
    // Because these sit on top of the program's own environment, a UV_CACHE_DIR from the user's
    // shell gives way to the managed one.
    for (auto& [name, value] : *env) cmd.env[name] = value;
    cmd.in = process::Stdio::inherit();
    cmd.own_process_group = true;
    auto run = process::run(std::move(cmd));
    // A failure of process::run itself becomes an io error; a child that ran and did not succeed
    // becomes UvCommand below, with its standard error.
    if (!run) return std::unexpected(PythonError::io("run", *binary, run.error()));
    if (run->status.success()) return UvOutput{0, std::move(run->out), std::move(run->err)};

    auto stderr_text = vo::foundation::utf8::from_lossy(run->err);
    // Empty when the child ended without an exit code, as after a signal; the log then prints
    // None.
    const auto code = run->status.code();
    log::debug(kUvTarget, "UV command failed with exit code: {}", code ? fmt::format("Some({})", *code) : "None");
    log::debug(kUvTarget, "UV stderr: {}", stderr_text);
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) joined += ' ';
        joined += args[i];
    }
    return std::unexpected(
        error_case::UvCommand{fmt::format("UV command `uv {}` failed", joined), std::move(stderr_text)});
}

// Callers share this one object and must hold its mutex around each use of the set.
InstalledPythonVersions& installed_python_versions() {
    static InstalledPythonVersions installed;
    return installed;
}

// The lock is released while uv runs, so a long installation does not hold up checks for other
// versions. Two threads may then both install the same version, and the second insert changes
// nothing. The exact text is the key: "3.11" and "3.11.9" are separate entries. A failure is not
// recorded, so the next call tries again.
std::expected<void, PythonError> ensure_managed_python(std::string_view version) {
    auto& installed = installed_python_versions();
    {
        std::lock_guard lock(installed.mutex);
        if (installed.versions.contains(std::string(version))) return {};
    }
    log::debug(kUvTarget, "Ensuring managed Python {} is available", version);
    auto run = run_uv_command({"python", "install", std::string(version)});
    if (!run)
        return std::unexpected(
            std::move(run.error()).uv_context(fmt::format("Failed to install managed Python {}", version)));
    std::lock_guard lock(installed.mutex);
    installed.versions.insert(std::string(version));
    return {};
}

}  // namespace quarn::core::python
