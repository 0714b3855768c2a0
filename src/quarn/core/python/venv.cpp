/*
 * Builds and reuses one virtual environment per resolved dependency set, in a folder named by the
 * set's hash. ensure_virtual_environment_for holds a lock file for that hash while it checks the
 * folder, removes it if stale, builds it through uv if absent and records the users in
 * metadata.json. Equal hashes therefore share a folder, and different hashes can be built at the
 * same time. The staleness check and the check after an installation both rest on
 * any_package_present, which reads the dist-info names in site-packages.
 */
#include "quarn/core/python/venv.hpp"

#include "foundation/io/atomic_file.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/config/debug_path.hpp"
#include "quarn/core/python/pep503.hpp"
#include "quarn/core/python/resolver.hpp"
#include "quarn/core/python/uv.hpp"
#include "quarn/package/atomic_write.hpp"
#include "quarn/package/path_util.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace quarn::core::python {
namespace fs = std::filesystem;
namespace log = vo::foundation::log;
using package::path_util::display;

namespace {

constexpr std::string_view kVenvTarget = "quarn_core::python::venv";

// Rust-style existence: any failure to look counts as absent.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Whether the entry's status (links followed) can be read.
bool can_stat(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

// An exclusive lock on "<venvs>/.<hash>.lock" for the life of the value.
// flock locks belong to the open file, so two threads of this process
// exclude each other as two processes do.
class HashLock {
public:
    static std::expected<HashLock, PythonError> acquire(const fs::path& file) {
        // O_CLOEXEC matters for the lock itself: a uv child that inherited the descriptor would
        // keep the lock held after this value is gone. O_NOFOLLOW makes the open fail if the lock
        // path is a symbolic link.
        vo::foundation::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd)
            return std::unexpected(PythonError::io("lock virtual environment", file, vo::foundation::last_error()));
        while (::flock(fd.get(), LOCK_EX) != 0) {
            // A signal can interrupt the wait without the lock being taken, so the call is
            // repeated; other errors end the attempt, and fd closes the file on return.
            if (errno == EINTR) continue;
            return std::unexpected(PythonError::io("lock virtual environment", file, vo::foundation::last_error()));
        }
        return HashLock(std::move(fd));
    }

private:
    // Private, so that a HashLock can only come from acquire, after flock has succeeded. Moving
    // the value moves the descriptor and keeps the lock.
    explicit HashLock(vo::foundation::UniqueFd fd) : fd_(std::move(fd)) {}
    // Closing the last descriptor of the open file releases the lock.
    vo::foundation::UniqueFd fd_;
};

// Invalid UTF-8 is turned into EILSEQ, so callers treat a badly encoded file like one that could
// not be read: load_venv_metadata reports an io error, and venv_staleness_reason calls it
// unreadable.
std::expected<std::string, std::error_code> read_utf8(const fs::path& path) {
    auto text = vo::foundation::read_regular_file(path, vo::foundation::kTextFileBound);
    if (!text) return text;
    if (!vo::foundation::utf8::is_valid(*text))
        return std::unexpected(std::error_code(EILSEQ, std::generic_category()));
    return text;
}

std::expected<void, PythonError> install_packages(const fs::path& venv, const ResolvedDependencySet& set) {
    std::vector<std::string> lines;
    // Pins each package to the resolved version, for example "pyside6==6.6.0", so that uv installs
    // the set the hash stands for.
    for (const auto& [name, version] : set.packages) lines.push_back(fmt::format("{}=={}", name, version));
    auto file = resolver::write_requirements_file(lines);
    if (!file) return std::unexpected(std::move(file.error()));
    const auto python = venv_python_executable(venv);
    // The path is about to be passed to uv as a text argument, so one that is not UTF-8 is refused
    // before uv starts.
    if (!vo::foundation::utf8::is_valid(python.native())) return std::unexpected(error_case::NonUtf8Path{python});
    auto run = run_uv_command({"pip", "install", "-r", file->path().native(), "--python", python.native()});
    if (!run)
        return std::unexpected(
            std::move(run.error()).uv_context("Failed to install packages into virtual environment"));
    // A successful exit is not taken as proof: at least one package of the set must show up in
    // site-packages. An empty set leaves nothing to look for, so the check would fail for it.
    if (!set.packages.empty()) {
        const auto site = venv_layout::site_packages_dir(venv, set.python_version);
        if (!can_stat(site) || !any_package_present(site, set))
            return std::unexpected(error_case::VenvVerification{site});
    }
    log::debug(kVenvTarget, "Installed {} packages in virtual environment", set.packages.size());
    return {};
}

// The interpreter must be installed before "uv venv" is asked for that version, and the venv must
// exist before packages go into it. On failure the folder is left as it is; if no package of a
// non-empty set had arrived, the next call finds the folder stale and rebuilds it.
std::expected<void, PythonError> create_virtual_environment(const fs::path& venvs, const fs::path& venv,
                                                            const ResolvedDependencySet& set) {
    std::error_code ec;
    fs::create_directories(venvs, ec);
    if (ec) return std::unexpected(PythonError::io("create venvs directory", venvs, ec));
    const auto version = set.python_version.to_string();
    if (auto py = ensure_managed_python(version); !py) return py;
    auto run = run_uv_command({"venv", venv.native(), "--python", version});
    if (!run) return std::unexpected(std::move(run.error()).uv_context("Failed to create virtual environment"));
    if (!set.packages.empty()) {
        if (auto installed = install_packages(venv, set); !installed) return installed;
    }
    log::info(kVenvTarget, "Virtual environment created at {}", config::debug_path(venv));
    return {};
}

std::expected<VenvMetadata, PythonError> load_venv_metadata(const fs::path& file) {
    auto text = read_utf8(file);
    if (!text) return std::unexpected(PythonError::io("read venv metadata file", file, text.error()));
    auto meta = VenvMetadata::parse(*text);
    if (!meta) return std::unexpected(error_case::MetadataParse{file, meta.error().to_string()});
    return std::move(*meta);
}

// Must run under the hash lock, because it reads the file, changes it and writes it back; two
// callers doing so at once would lose one's entries. A venv without the file gets a new record.
std::expected<void, PythonError> update_venv_metadata(const fs::path& venv, const ResolvedDependencySet& set,
                                                      std::span<const std::string> packages) {
    const auto file = venv / "metadata.json";
    auto loaded = path_exists(file)
                      ? load_venv_metadata(file)
                      : std::expected<VenvMetadata, PythonError>(VenvMetadata::make(set.hash(), set, venv));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    VenvMetadata& meta = *loaded;
    // Adds each user once and keeps the order: a list holding a, given b and a, becomes a, b.
    for (const auto& ref : packages)
        if (std::find(meta.used_by_packages.begin(), meta.used_by_packages.end(), ref) == meta.used_by_packages.end())
            meta.used_by_packages.push_back(ref);
    meta.last_used = unix_now();
    auto text = meta.to_file_text();
    if (!text) return std::unexpected(error_case::MetadataSerialize{text.error()});
    namespace af = vo::foundation::atomic_file;
    auto written = af::replace_file(file, *text,
                                    {.parents = af::Parents::MustExist,
                                     .existing = af::ExistingTarget::KeepItsOwnershipAndMode,
                                     .stale_sibling = package::atomic_write::tmp_sibling(file)});
    // The operation named in the error tells whether the new text could not be written or the
    // finished file could not be moved into place.
    if (!written)
        return std::unexpected(
            PythonError::io(written.error().step == af::Step::Commit ? "rename" : "write", file, written.error().code));
    return {};
}

}  // namespace

namespace venv_layout {
fs::path bin_dir(const fs::path& venv) { return venv / "bin"; }
// Only major and minor enter the path: version 3.11 gives lib/python3.11/site-packages under the
// venv.
fs::path site_packages_dir(const fs::path& venv, const PythonVersion& version) {
    return venv / "lib" / fmt::format("python{}.{}", version.major, version.minor) / "site-packages";
}
}  // namespace venv_layout

// install_packages hands this path to uv as --python, which directs the packages into this venv.
fs::path venv_python_executable(const fs::path& venv) { return venv_layout::bin_dir(venv) / "python"; }

// One match is enough, and versions are not compared. The names in the set must be in the form
// pep503::normalize gives, since they are looked up as they stand. A folder that cannot be opened
// counts as holding none.
bool any_package_present(const fs::path& site_packages, const ResolvedDependencySet& set) {
    std::set<std::string> found;
    std::error_code ec;
    fs::directory_iterator it(site_packages, ec);
    if (ec) return false;
    constexpr std::string_view kSuffix = ".dist-info";
    // An error midway ends the scan, and the names found up to then still count.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = vo::foundation::utf8::from_lossy(it->path().filename().native());
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (name.size() < kSuffix.size() || !std::string_view(name).ends_with(kSuffix)) continue;
        std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
        // The last dash separates name and version: "PySide6_Addons-6.6.0.dist-info" is lowered,
        // cut to "pyside6_addons-6.6.0", split into "pyside6_addons" and normalized to
        // "pyside6-addons".
        auto dash = stem.rfind('-');
        if (dash == std::string_view::npos) continue;
        found.insert(pep503::normalize(stem.substr(0, dash)));
    }
    return std::any_of(set.packages.begin(), set.packages.end(),
                       [&](const auto& entry) { return found.contains(entry.first); });
}

// Only works out the path; the folder is created by the first ensure_virtual_environment_for.
std::expected<VenvManager, PythonError> VenvManager::make() {
    auto root = quarn_root();
    if (!root) return std::unexpected(std::move(root.error()));
    return VenvManager(*root / "venvs");
}

// Returns the first reason found, or nullopt when the venv can be kept. The views point at string
// literals, so they stay valid.
std::optional<std::string_view> VenvManager::venv_staleness_reason(const fs::path& venv,
                                                                   const ResolvedDependencySet& set) {
    if (!set.packages.empty()) {
        const auto site = venv_layout::site_packages_dir(venv, set.python_version);
        if (!can_stat(site)) return "site-packages missing";
        if (!any_package_present(site, set)) return "site-packages missing expected packages";
    }
    const auto file = venv / "metadata.json";
    // A missing metadata file is no reason to rebuild, because update_venv_metadata creates it
    // afterwards.
    if (!path_exists(file)) return std::nullopt;
    auto text = read_utf8(file);
    if (!text) return "metadata.json is unreadable";
    if (!VenvMetadata::parse(*text)) return "metadata.json is from an incompatible schema";
    return std::nullopt;
}

std::expected<fs::path, PythonError> VenvManager::ensure_virtual_environment_for(
    const ResolvedDependencySet& set, std::span<const std::string> packages) const {
    const auto hash = set.hash();
    const auto venv = venvs_dir_ / hash;

    std::error_code ec;
    // The lock file lives in this folder, beside the venv and not inside it, so removing a stale
    // venv leaves the held lock file in place.
    fs::create_directories(venvs_dir_, ec);
    if (ec) return std::unexpected(PythonError::io("create venvs directory", venvs_dir_, ec));
    auto lock = HashLock::acquire(venvs_dir_ / fmt::format(".{}.lock", hash));
    if (!lock) return std::unexpected(std::move(lock.error()));

    // Looks only once the lock is held: a caller that waited for another's build finds the
    // finished venv here and reuses it.
    if (path_exists(venv)) {
        if (auto reason = venv_staleness_reason(venv, set)) {
            log::warn(kVenvTarget, "Rebuilding venv {}: {}", hash, *reason);
            ec = vo::foundation::remove_tree(venv);
            if (ec) return std::unexpected(PythonError::io("remove stale virtual environment", venv, ec));
        }
    }
    // Asks again instead of using an else, because the stale folder may just have been removed.
    if (!path_exists(venv)) {
        log::info(kVenvTarget, "Creating virtual environment for dependency set {}", hash);
        if (auto built = create_virtual_environment(venvs_dir_, venv, set); !built)
            return std::unexpected(std::move(built.error()));
    } else {
        log::debug(kVenvTarget, "Using existing virtual environment: {}", hash);
    }
    // Runs for new and reused venvs alike, still under the lock, so last_used and the list of
    // users stay current.
    if (auto recorded = update_venv_metadata(venv, set, packages); !recorded)
        return std::unexpected(std::move(recorded.error()));
    return venv;
}

}  // namespace quarn::core::python
