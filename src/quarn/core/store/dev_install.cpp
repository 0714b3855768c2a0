/*
 * Installs a package under development as a copy in a folder named by a hash of its source, or as
 * a symbolic link to that source, and also replaces, removes and sweeps install entries. For a
 * copy, the source is hashed, a link at the container is cleared, and unless a complete copy
 * exists a stage inside the container is filled and renamed to the hash. Removal runs the other
 * way: a folder is first renamed to a work name, then deleted. Work names carry the process id,
 * which the sweep reads to tell leftovers from work still running.
 */
#include "quarn/core/store/dev_install.hpp"

#include "foundation/io/os_error.hpp"
#include "foundation/io/process_umask.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "quarn/config/debug_path.hpp"
#include "quarn/core/archive/sha256.hpp"
#include "quarn/core/store/exec_mode.hpp"
#include "quarn/core/store/tree_copy.hpp"
#include "quarn/package/path_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

namespace quarn::core {
namespace fs = std::filesystem;
namespace log = vo::foundation::log;
using vo::foundation::remove_tree;

namespace {

constexpr std::string_view kDevInstallTarget = "quarn_core::storage::dev_install";
constexpr std::string_view kStoreTarget = "quarn_core::storage";

// Numbers the names replaced installs wait under (".old-<pid>-<n>").
std::atomic<std::uint64_t> g_aside_seq{0};

// Appends the low `bytes` bytes of `v`, lowest first, so the hashed record does not depend on the
// machine's byte order: 258 (0x0102) in 8 bytes becomes 02 01 and six zero bytes.
void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// EACCES and EPERM are separate codes, and a refused deletion may give either;
// remove_install_entry turns both into its in_use error.
bool is_permission_denied(std::error_code ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

namespace dev_install {

std::expected<std::string, std::error_code> source_hash(const fs::path& root) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return std::unexpected(ec);
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec);
        std::error_code type_ec;
        // is_regular_file follows links, so a link to a file passes it; the second test is what
        // keeps links out of the hash.
        if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) files.push_back(it->path());
    }
    // A failed increment can leave the iterator at its end, which stops the loop before the check
    // inside it runs. Without this check a partial listing would be hashed as if it were whole.
    if (ec) return std::unexpected(ec);
    // Directory order is unspecified; sorting makes the same tree give the same digest each time.
    std::sort(files.begin(), files.end());

    Sha256 digest;
    std::string record;
    for (const auto& file : files) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        const fs::path rel = file.lexically_relative(root);
        // Falls back to the full path when no relative one can be formed. The NUL added next marks
        // where the path stops and the fixed-width numbers begin.
        record = package::path_util::relative_path_to_forward_slash(rel.empty() ? file : rel);
        record += '\0';
        put_le(record, static_cast<std::uint64_t>(st.st_size), 8);
        // A time before 1970 adds no bytes, so such a file counts by path and size alone.
        // Nanoseconds stay below 1,000,000,000 and so fit in 4 bytes.
        if (st.st_mtim.tv_sec >= 0) {
            put_le(record, static_cast<std::uint64_t>(st.st_mtim.tv_sec), 8);
            put_le(record, static_cast<std::uint64_t>(st.st_mtim.tv_nsec), 4);
        }
        digest.update(record);
    }
    return digest.finish_hex();
}

// A changed fingerprint gives a new folder beside the earlier copies; nothing is overwritten.
fs::path dev_copy_target(const fs::path& container, std::string_view fingerprint) { return container / fingerprint; }

// One file can stand for the whole tree because a copy gets its final name only by a rename after
// it was filled. An error while looking reads as not complete.
bool dev_copy_is_complete(const fs::path& copy) {
    std::error_code ec;
    return fs::is_regular_file(copy / "quarn.toml", ec);
}

// `container` must already exist. The stage is made inside it so that the later rename stays
// within one folder.
std::expected<archive::StagingDir, StorageError> make_stage(const fs::path& container) {
    auto made = archive::make_staging_dir(container, ".stage-", 0700);
    if (!made) return std::unexpected(StorageError::io_op("create install target", container, made.error()));
    return std::move(*made);
}

// Works through the stage's descriptor, so the copy and the mode change reach the folder that was
// created, whatever its name leads to by then. With a umask of 022, also the fallback when it
// cannot be read, the final mode is 0777 & ~022 = 0755.
std::expected<void, StorageError> fill_stage(const fs::path& source, const archive::StagingDir& stage) {
    auto copied = tree_copy::copy_into(source, stage.fd.get(), stage.path);
    // Private while it was filled; as any folder the process makes once whole.
    if (copied && ::fchmod(stage.fd.get(), 0777 & ~vo::foundation::process_umask().value_or(022)) != 0)
        copied =
            std::unexpected(StorageError::io_op("create install target", stage.path, vo::foundation::last_error()));
    // Reached by a failed copy and by a failed mode change alike, so the caller has no stage to
    // clean up after an error.
    if (!copied) archive::discard_staging(stage);
    return copied;
}

std::expected<void, StorageError> commit_staged_copy(const fs::path& stage, const fs::path& target) {
    std::error_code ec;
    fs::rename(stage, target, ec);
    if (!ec) return {};
    // Renaming a folder onto a non-empty one fails, which is how a copy committed first by another
    // process shows up here. The same fingerprint names it, so it serves just as well.
    if (dev_copy_is_complete(target)) {
        (void)remove_tree(stage);
        return {};
    }
    return std::unexpected(StorageError::io_op("commit dev copy to", target, ec));
}

std::expected<void, StorageError> clear_container_link(const fs::path& container) {
    std::error_code ec;
    const auto st = fs::symlink_status(container, ec);
    // A missing entry can appear as an error code or as a not_found status; both mean there is
    // nothing to clear.
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) return {};
    if (ec) return std::unexpected(StorageError::io_op("stat dev container", container, ec));
    if (!fs::is_symlink(st)) return {};
    log::warn(kDevInstallTarget, "replacing prior dev link at {} with a content-addressed copy",
              config::debug_path(container));
    // remove returns false without an error when the link is already gone, which counts as
    // success.
    if (!fs::remove(container, ec) && ec)
        return std::unexpected(StorageError::io_op("remove stale dev link at", container, ec));
    return {};
}

// Fails when `container` already exists, so callers clear it first. `source` is stored as given,
// and a relative one would be resolved from the link's own folder.
std::error_code create_dev_link(const fs::path& source, const fs::path& container) {
    std::error_code ec;
    fs::create_directory_symlink(source, container, ec);
    return ec;
}

// Only builds the name; nothing is created. The pid separates processes and the counter separates
// calls within one: the third call in process 412 gives ".old-412-2".
fs::path aside_dir(const fs::path& container) {
    const std::uint64_t seq = g_aside_seq.fetch_add(1);
    return container / fmt::format(".old-{}-{}", static_cast<std::uint32_t>(::getpid()), seq);
}

std::expected<void, StorageError> replace_with_stage(const fs::path& stage, const fs::path& target,
                                                     const fs::path& aside_in, std::string_view name,
                                                     std::string_view version) {
    // Each error return below goes through here, so the stage never outlives a failure. `ec` is
    // passed by value and so holds the first error, whatever the removal does.
    auto fail = [&](std::string_view op, const fs::path& path, std::error_code ec) {
        (void)remove_tree(stage);
        return std::unexpected(StorageError::io_op(op, path, ec));
    };
    std::error_code ec;
    const auto st = fs::symlink_status(target, ec);
    const bool absent = ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st));
    if (ec && !absent) return fail("stat install target", target, ec);
    // An exchange needs both names to exist, so a first install uses a plain rename.
    if (absent) {
        fs::rename(stage, target, ec);
        if (ec) return fail("commit install to", target, ec);
        return {};
    }
    if (fs::is_symlink(st)) {
        log::warn(kDevInstallTarget, "replacing existing link install for {}@{} at {}", name, version,
                  config::debug_path(target));
    } else {
        log::warn(kDevInstallTarget, "package {}@{} already exists, removing old version", name, version);
    }
    // The stamp lies beside the target, not inside it, and would survive the swap: the new tree
    // would then pass as already swept and keep its missing execute bits. Dropped before the swap,
    // it costs at most one extra sweep if the swap fails.
    exec_mode::forget_repair(target);

    fs::path old;
    // The exchange also works on a link or a non-empty folder, both of which a plain rename of a
    // folder refuses to replace.
    if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        old = stage;  // the swap left the old entry under the stage's name
    } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
        // No atomic swap here: move the old entry out of the way whole, then
        // put the new one in; a failure between the two puts the old one back.
        old = aside_dir(aside_in);
        fs::rename(target, old, ec);
        if (ec) return fail("move aside old install at", target, ec);
        fs::rename(stage, target, ec);
        if (ec) {
            // A separate code, so that putting the old entry back does not overwrite the error
            // that is reported.
            std::error_code ignored;
            fs::rename(old, target, ignored);
            return fail("commit install to", target, ec);
        }
    } else {
        return fail("commit install to", target, vo::foundation::last_error());
    }
    // The new install is already in place, so a failed deletion is only logged and the call still
    // succeeds.
    if (const auto gone = remove_tree(old))
        log::warn(kDevInstallTarget, "Could not delete the replaced install at {}: {}", config::debug_path(old),
                  gone.message());
    return {};
}

// Unlike replace_with_stage, this leaves nothing at `target` until the caller puts something
// there.
std::expected<void, StorageError> clear_existing_install(const fs::path& target, const fs::path& aside_in,
                                                         std::string_view name, std::string_view version) {
    std::error_code ec;
    const auto st = fs::symlink_status(target, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) return {};
    if (ec) return std::unexpected(StorageError::io_op("stat install target", target, ec));
    if (fs::is_symlink(st)) {
        log::warn(kDevInstallTarget, "replacing existing link install for {}@{} at {}", name, version,
                  config::debug_path(target));
    } else {
        log::warn(kDevInstallTarget, "package {}@{} already exists, removing old version", name, version);
    }
    return remove_install_entry(target, st, aside_in, name, version);
}

// `aside_in` must not be `path` or lie below it, and has to be on the same file system; otherwise
// the rename is refused and the slower deletion in place is used.
std::expected<void, StorageError> remove_install_entry(const fs::path& path, fs::file_status status,
                                                       const fs::path& aside_in, std::string_view name,
                                                       std::string_view version) {
    exec_mode::forget_repair(path);
    std::error_code ec;
    if (fs::is_symlink(status)) {
        // Only the link goes: the developer's source it points to stays.
        if (!fs::remove(path, ec) && ec) return std::unexpected(StorageError::io_op("remove dev link at", path, ec));
        return {};
    }
    // Out of the listing in one step first: a deletion cut short by a crash
    // then leaves an unlisted leftover, not a partial package. Where the move
    // is refused, the folder is deleted in place and that error is reported.
    const fs::path aside = aside_dir(aside_in);
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        if (const auto gone = remove_tree(aside))
            log::warn(kDevInstallTarget, "Could not delete the removed install at {}: {}", config::debug_path(aside),
                      gone.message());
        return {};
    }
    ec = remove_tree(path);
    if (!ec) return {};
    if (is_permission_denied(ec)) return std::unexpected(StorageError::in_use(name, version, ec));
    return std::unexpected(StorageError::io_op("remove install entry at", path, ec));
}

std::size_t remove_stale_work(const fs::path& container) {
    // A container swapped for a link since it was listed is not swept: the
    // folder it leads to is not the store's.
    const vo::foundation::UniqueFd dir(::open(container.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return 0;
    // The names are collected before the first deletion, so removing entries does not disturb the
    // reading of the folder.
    auto names = vo::foundation::list_names(dir.get());
    if (!names) return 0;
    std::size_t removed = 0;
    for (const auto& name : *names) {
        std::string_view rest;
        // 7 and 5 are the prefix lengths: ".stage-812-0f3a" leaves "812-0f3a". Cutting a view
        // instead of a string keeps `rest` pointing into `name`.
        if (name.starts_with(".stage-")) rest = std::string_view(name).substr(7);
        else if (name.starts_with(".old-")) rest = std::string_view(name).substr(5);
        else continue;
        // "<pid>-<16 hex>" for a stage, "<pid>-<n>" for a replaced install: a
        // live process other than this one may still be working in it.
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || dash == 0) continue;
        pid_t pid = 0;
        // The number must run right up to the dash: "12x-3" stops at the x and is left alone, as
        // its owner cannot be told.
        if (std::from_chars(rest.data(), rest.data() + dash, pid).ptr != rest.data() + dash) continue;
        // Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does
        // but belongs to another user. The pid > 0 test matters because kill with 0 addresses the
        // caller's own process group.
        if (pid != ::getpid() && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
        // Deleted relative to the open folder, so a container renamed or replaced meanwhile does
        // not redirect the deletion. The joined path serves only the log.
        if (const auto gone = vo::foundation::remove_tree_at(dir.get(), name)) {
            log::warn(kDevInstallTarget, "Could not delete interrupted work at {}: {}",
                      config::debug_path(container / name), gone.message());
            continue;
        }
        ++removed;
    }
    return removed;
}

}  // namespace dev_install

std::expected<InstalledPackage, StorageError> StorageManager::install_dev_copy(
    const fs::path& source, package::PackageManifest manifest) const {
    // Slug and version are kept as separate strings because the manifest is moved into the result
    // at the end.
    const std::string slug(manifest.package.slug());
    const std::string version = manifest.package.version;
    const fs::path container = config_.packages_dir / "_dev" / fmt::format("{}@{}", slug, version);

    // Taken before copying, so an edit made during the copy that alters a size or time gives the
    // next install a different fingerprint and a fresh folder.
    auto fingerprint = dev_install::source_hash(source);
    if (!fingerprint)
        return std::unexpected(StorageError::io_op("fingerprint dev source", source, fingerprint.error()));
    const fs::path target = dev_install::dev_copy_target(container, *fingerprint);
    // Must come before the completeness check and the folder creation: through a leftover link,
    // both would act inside the developer's source tree.
    if (auto r = dev_install::clear_container_link(container); !r) return std::unexpected(r.error());

    if (dev_install::dev_copy_is_complete(target)) {
        log::info(kStoreTarget, "dev copy {}@{} ({}) already present; skipping recopy", slug, version, *fingerprint);
    } else {
        std::error_code ec;
        // An existing container is no error here, since it may hold copies under other
        // fingerprints.
        fs::create_directories(container, ec);
        if (ec) return std::unexpected(StorageError::io_op("create dev container", container, ec));
        auto stage = dev_install::make_stage(container);
        if (!stage) return std::unexpected(stage.error());
        if (auto r = dev_install::fill_stage(source, *stage); !r) return std::unexpected(r.error());
        if (auto r = dev_install::commit_staged_copy(stage->path, target); !r) return std::unexpected(r.error());
        log::info(kStoreTarget, "Successfully installed {}{}@{}", "dev ", slug, version);
    }
    // The path returned is the fingerprint folder, not the container around it.
    return InstalledPackage{version, std::move(manifest), target, true};
}

std::expected<InstalledPackage, StorageError> StorageManager::install_dev_link(
    const fs::path& source, package::PackageManifest manifest) const {
    const std::string slug(manifest.package.slug());
    const std::string version = manifest.package.version;
    const fs::path container = config_.packages_dir / "_dev" / fmt::format("{}@{}", slug, version);

    // Clears a previous link as well as a whole folder of copies. The aside place is work_dir()
    // rather than the container, because a folder cannot be renamed into itself.
    if (auto r = dev_install::clear_existing_install(container, work_dir(), slug, version); !r)
        return std::unexpected(r.error());
    std::error_code ec;
    // Makes the link text absolute: a source given as "./tool" would otherwise be looked up under
    // "_dev".
    const fs::path canonical = fs::canonical(source, ec);
    if (ec) return std::unexpected(StorageError::io_op("canonicalize link source", source, ec));
    if (container.has_parent_path()) {
        // Only the parent is created; a folder at the container's own name would make the link
        // creation fail.
        fs::create_directories(container.parent_path(), ec);
        if (ec) return std::unexpected(StorageError::io_op("create dev parent directory", container.parent_path(), ec));
    }
    if (auto link_ec = dev_install::create_dev_link(canonical, container))
        return std::unexpected(StorageError::io_op("create dev link at", container, link_ec));
    log::info(kStoreTarget, "Successfully installed {}{}@{}", "dev-link ", slug, version);
    // The path returned is the link itself, so later edits to the source show through it without a
    // reinstall.
    return InstalledPackage{version, std::move(manifest), container, true};
}

}  // namespace quarn::core
