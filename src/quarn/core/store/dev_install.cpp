#include "quarn/core/store/dev_install.hpp"

#include "foundation/log/log.hpp"
#include "quarn/core/store/exec_mode.hpp"
#include "quarn/core/archive/sha256.hpp"
#include "quarn/package/path_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace quarn::core {
namespace fs = std::filesystem;
namespace log = vo::foundation::log;

namespace {

constexpr std::string_view kTarget = "quarn_core::storage::dev_install";
constexpr std::string_view kStoreTarget = "quarn_core::storage";

std::string debug_path(const fs::path& p) { return fmt::format("{:?}", package::path_util::display(p)); }

std::atomic<std::uint64_t> STAGE_SEQ{0};

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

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
        if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) files.push_back(it->path());
    }
    if (ec) return std::unexpected(ec);
    std::sort(files.begin(), files.end());

    Sha256 digest;
    std::string record;
    for (const auto& file : files) {
        struct stat st{};
        if (::lstat(file.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        const fs::path rel = file.lexically_relative(root);
        record = package::path_util::relative_path_to_forward_slash(rel.empty() ? file : rel);
        record += '\0';
        put_le(record, static_cast<std::uint64_t>(st.st_size), 8);
        if (st.st_mtim.tv_sec >= 0) {
            put_le(record, static_cast<std::uint64_t>(st.st_mtim.tv_sec), 8);
            put_le(record, static_cast<std::uint64_t>(st.st_mtim.tv_nsec), 4);
        }
        digest.update(record);
    }
    return digest.finish_hex();
}

fs::path dev_copy_target(const fs::path& container, std::string_view fingerprint) { return container / fingerprint; }

bool dev_copy_is_complete(const fs::path& copy) {
    std::error_code ec;
    return fs::is_regular_file(copy / "quarn.toml", ec);
}

fs::path stage_dir(const fs::path& container) {
    const std::uint64_t seq = STAGE_SEQ.fetch_add(1);
    return container / fmt::format(".stage-{}-{}", static_cast<std::uint32_t>(::getpid()), seq);
}

std::expected<void, StorageError> commit_staged_copy(const fs::path& stage, const fs::path& target) {
    std::error_code ec;
    fs::rename(stage, target, ec);
    if (!ec) return {};
    if (dev_copy_is_complete(target)) {
        std::error_code ignored;
        fs::remove_all(stage, ignored);
        return {};
    }
    return std::unexpected(StorageError::io_op("commit dev copy to", target, ec));
}

std::expected<void, StorageError> clear_container_link(const fs::path& container) {
    std::error_code ec;
    const auto st = fs::symlink_status(container, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) return {};
    if (ec) return std::unexpected(StorageError::io_op("stat dev container", container, ec));
    if (!fs::is_symlink(st)) return {};
    log::warn(kTarget, "replacing prior dev link at {} with a content-addressed copy", debug_path(container));
    if (!fs::remove(container, ec) && ec)
        return std::unexpected(StorageError::io_op("remove stale dev link at", container, ec));
    return {};
}

std::error_code create_dev_link(const fs::path& source, const fs::path& container) {
    std::error_code ec;
    fs::create_directory_symlink(source, container, ec);
    return ec;
}

std::expected<void, StorageError> clear_existing_install(const fs::path& target, std::string_view name,
                                                         std::string_view version) {
    std::error_code ec;
    const auto st = fs::symlink_status(target, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) return {};
    if (ec) return std::unexpected(StorageError::io_op("stat install target", target, ec));
    if (fs::is_symlink(st)) {
        log::warn(kTarget, "replacing existing link install for {}@{} at {}", name, version, debug_path(target));
    } else {
        log::warn(kTarget, "package {}@{} already exists, removing old version", name, version);
    }
    return remove_install_entry(target, st, name, version);
}

std::expected<void, StorageError> remove_install_entry(const fs::path& path, fs::file_status status,
                                                       std::string_view name, std::string_view version) {
    exec_mode::forget_repair(path);
    std::error_code ec;
    if (fs::is_symlink(status)) {
        // Only the link goes: the developer's source it points to stays.
        if (!fs::remove(path, ec) && ec) return std::unexpected(StorageError::io_op("remove dev link at", path, ec));
        return {};
    }
    fs::remove_all(path, ec);
    if (!ec) return {};
    if (is_permission_denied(ec)) {
        StorageError e;
        e.kind = StorageError::Kind::PackageInUse;
        e.name = name;
        e.version = version;
        e.source = ec;
        return std::unexpected(std::move(e));
    }
    return std::unexpected(StorageError::io_op("remove install entry at", path, ec));
}

}  // namespace dev_install

std::expected<InstalledPackage, StorageError> StorageManager::install_dev_copy(const fs::path& source,
                                                                               package::PackageManifest manifest) const {
    const std::string slug(manifest.package.slug());
    const std::string version = manifest.package.version;
    const fs::path container = config_.packages_dir / "_dev" / fmt::format("{}@{}", slug, version);

    auto fingerprint = dev_install::source_hash(source);
    if (!fingerprint) return std::unexpected(StorageError::io_op("fingerprint dev source", source, fingerprint.error()));
    const fs::path target = dev_install::dev_copy_target(container, *fingerprint);
    if (auto r = dev_install::clear_container_link(container); !r) return std::unexpected(r.error());

    if (dev_install::dev_copy_is_complete(target)) {
        log::info(kStoreTarget, "dev copy {}@{} ({}) already present; skipping recopy", slug, version, *fingerprint);
    } else {
        std::error_code ec;
        fs::create_directories(container, ec);
        if (ec) return std::unexpected(StorageError::io_op("create dev container", container, ec));
        const fs::path stage = dev_install::stage_dir(container);
        if (auto r = copy_directory(source, stage); !r) {
            std::error_code ignored;
            fs::remove_all(stage, ignored);
            return std::unexpected(r.error());
        }
        if (auto r = dev_install::commit_staged_copy(stage, target); !r) return std::unexpected(r.error());
        log::info(kStoreTarget, "Successfully installed {}{}@{}", "dev ", slug, version);
    }
    return InstalledPackage{version, std::move(manifest), target, true};
}

std::expected<InstalledPackage, StorageError> StorageManager::install_dev_link(const fs::path& source,
                                                                               package::PackageManifest manifest) const {
    const std::string slug(manifest.package.slug());
    const std::string version = manifest.package.version;
    const fs::path container = config_.packages_dir / "_dev" / fmt::format("{}@{}", slug, version);

    if (auto r = dev_install::clear_existing_install(container, slug, version); !r) return std::unexpected(r.error());
    std::error_code ec;
    const fs::path canonical = fs::canonical(source, ec);
    if (ec) return std::unexpected(StorageError::io_op("canonicalize link source", source, ec));
    if (container.has_parent_path()) {
        fs::create_directories(container.parent_path(), ec);
        if (ec) return std::unexpected(StorageError::io_op("create dev parent directory", container.parent_path(), ec));
    }
    if (auto link_ec = dev_install::create_dev_link(canonical, container))
        return std::unexpected(StorageError::io_op("create dev link at", container, link_ec));
    log::info(kStoreTarget, "Successfully installed {}{}@{}", "dev-link ", slug, version);
    return InstalledPackage{version, std::move(manifest), container, true};
}

}  // namespace quarn::core
