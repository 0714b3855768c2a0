#include "quarn/core/pack/pack.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "quarn/core/pack/zip_writer.hpp"
#include "quarn/core/store/store_names.hpp"
#include "quarn/package/path_util.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace quarn::core {

namespace fs = std::filesystem;
namespace log = vo::foundation::log;
using vo::foundation::last_error;

namespace {

constexpr std::string_view kPackTarget = "quarn_core::packer";

// True when `inner` is `outer` or lies below it; both already canonical.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

struct Walk {
    const fs::path& root;
    fs::path canonical_root;
    const IgnoreRules& ignore;
    const StageFilter* filter;
    std::vector<StageEntry> entries;

    // Decides about one non-folder entry of the walk.
    void visit_file(const fs::path& path, const fs::path& relative, fs::file_type type) {
        const std::string relative_text = package::path_util::relative_path_to_forward_slash(relative);
        if (ignore.matched_path_or_any_parents(relative_text, false) == IgnoreVerdict::Ignored) return;
        if (type == fs::file_type::symlink) {
            std::error_code ec;
            const auto target = fs::status(path, ec);
            if (ec) {
                log::warn(kPackTarget, "Skipping broken symlink {}: {}", relative_text, ec.message());
                return;
            }
            if (target.type() == fs::file_type::directory) {
                log::warn(kPackTarget,
                          "Skipping symlinked directory {} — its contents will not be packed. Replace it with a "
                          "real directory if the package needs them.",
                          relative_text);
                return;
            }
            // A published archive must never carry what a link drags in from
            // elsewhere on the machine (say, ~/.ssh/id_ed25519).
            const auto resolved = fs::canonical(path, ec);
            if (ec || !is_within(resolved, canonical_root)) {
                log::warn(kPackTarget, "Skipping symlink {} — its target lies outside the package folder",
                          relative_text);
                return;
            }
            // Reading a FIFO or a device would hang or never end.
            if (target.type() != fs::file_type::regular) return;
        } else if (type != fs::file_type::regular) {
            return;
        }
        std::optional<std::string> archive_path = relative_text;
        if (filter != nullptr) archive_path = filter->archive_path_for(relative_text);
        if (!archive_path) return;
        entries.push_back(StageEntry{path, std::move(*archive_path)});
    }

    std::expected<void, std::error_code> walk(const fs::path& dir, const fs::path& relative) {
        std::vector<std::pair<std::string, fs::file_type>> children;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(ec);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const auto type = it->symlink_status(ec).type();
            if (ec) return std::unexpected(ec);
            children.emplace_back(it->path().filename().native(), type);
        }
        if (ec) return std::unexpected(ec);
        std::sort(children.begin(), children.end());  // byte order of the names
        for (const auto& [name, type] : children) {
            const fs::path child = dir / name;
            const fs::path child_relative = relative / name;
            if (type == fs::file_type::directory) {
                // Ignored folders are walked too: a "!" line may bring back
                // a file below them.
                if (auto r = walk(child, child_relative); !r) return r;
            } else {
                visit_file(child, child_relative, type);
            }
        }
        return {};
    }
};

std::uint32_t archive_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0644;
    return (st.st_mode & 0111) != 0 ? 0755 : 0644;
}

// A failed open and a failed read are told apart. A FIFO or a device put in
// the package's folder since the walk is refused, never waited on.
std::expected<std::string, PackError> read_source(const fs::path& path) {
    auto file = vo::foundation::open_regular_file(path, vo::foundation::kArchiveFileBound);
    if (!file) return std::unexpected(PackError::io_error("open source file", path, file.error()));
    auto bytes = vo::foundation::read_open_file(file->fd.get(), vo::foundation::kArchiveFileBound);
    if (!bytes) return std::unexpected(PackError::io_error("read source file", path, bytes.error()));
    return std::move(*bytes);
}

// The extras name entries at the archive's top: each must be one plain name,
// or unpacking the archive could put a file outside the package's folder.
std::expected<void, PackError> check_extras(const PackExtras& extras) {
    auto refuse = [](std::string text) {
        return std::unexpected(PackError::with(PackError::Kind::ArchiveEntry, std::move(text)));
    };
    if (extras.root_dir && !is_safe_path_component(*extras.root_dir)) {
        return refuse(fmt::format("root folder '{}' must be one path component", *extras.root_dir));
    }
    for (const auto& [name, bytes] : extras.injected_files) {
        if (!is_safe_path_component(name)) {
            return refuse(fmt::format("injected file '{}' must be one path component", name));
        }
    }
    return {};
}

}  // namespace

namespace {

// `path` after resolving links and "..", without a trailing separator; a path
// that does not exist yet resolves through its existing parent.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec) p = fs::absolute(path, ec).lexically_normal();
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
    return p;
}

// Whether `path` is `folder` or lies below it.
bool lies_within(const fs::path& path, const fs::path& folder) {
    const fs::path p = resolved(path);
    const fs::path f = resolved(folder);
    return std::mismatch(f.begin(), f.end(), p.begin(), p.end()).first == f.end();
}

}  // namespace

std::expected<IgnoreRules, PackError> build_ignore_rules(const fs::path& source) { return IgnoreRules::build(source); }

std::expected<std::vector<StageEntry>, PackError> collect_stage_entries(const fs::path& source,
                                                                        const IgnoreRules& ignore,
                                                                        const StageFilter* filter) {
    Walk walk{source, {}, ignore, filter, {}};
    std::error_code ec;
    walk.canonical_root = fs::canonical(source, ec);
    if (!ec) {
        if (auto r = walk.walk(source, {}); !r) ec = r.error();
    }
    if (ec) return std::unexpected(PackError::io_error("walk package source tree", source, ec));
    return std::move(walk.entries);
}

std::expected<std::string, PackError> archive_file_name(std::string_view name, std::string_view version,
                                                        std::optional<package::Platform> platform) {
    std::string base(name);
    std::replace(base.begin(), base.end(), '/', '-');
    std::string file = platform ? fmt::format("{}-{}-{}.zip", base, version, platform->name())
                                : fmt::format("{}-{}.zip", base, version);
    // The name becomes one file in the output folder and nothing else.
    if (file.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return std::unexpected(
            PackError::with(PackError::Kind::ArchiveName,
                            fmt::format("'{}' must be a single file name inside the output folder", file)));
    }
    return file;
}

std::expected<fs::path, PackError> create_archive(const fs::path& source, std::string_view name,
                                                  std::string_view version, const fs::path& output_dir,
                                                  const IgnoreRules& ignore, std::optional<package::Platform> platform,
                                                  const StageFilter& filter, const PackExtras& extras) {
    auto file_name = archive_file_name(name, version, platform);
    if (!file_name) return std::unexpected(std::move(file_name.error()));
    if (auto ok = check_extras(extras); !ok) return std::unexpected(std::move(ok.error()));
    const fs::path archive = output_dir / *file_name;

    auto entries = collect_stage_entries(source, ignore, &filter);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // An output folder inside the package (a "dist" beside the sources) must
    // never feed the archive: a later pack would carry the earlier archives,
    // and the one it is rewriting would be read back truncated.
    const bool output_inside = lies_within(output_dir, source) && resolved(output_dir) != resolved(source);
    std::erase_if(*entries, [&](const StageEntry& e) {
        return (output_inside && lies_within(e.source, output_dir)) || resolved(e.source) == resolved(archive);
    });

    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) return std::unexpected(PackError::io_error("create archive output directory", output_dir, ec));
    auto zip = ZipWriter::create(archive);
    if (!zip) return std::unexpected(PackError::io_error("create archive", archive, zip.error()));

    auto zip_error = [](std::string text) {
        return std::unexpected(PackError::with(PackError::Kind::Zip, std::move(text)));
    };
    for (const auto& entry : *entries) {
        const bool replaced = std::any_of(extras.injected_files.begin(), extras.injected_files.end(),
                                          [&](const auto& injected) { return injected.first == entry.archive_path; });
        if (replaced) continue;
        const std::string entry_name =
            extras.root_dir ? fmt::format("{}/{}", *extras.root_dir, entry.archive_path) : entry.archive_path;
        if (auto r = zip->start_entry(entry_name, archive_mode(entry.source)); !r) return zip_error(r.error());
        auto bytes = read_source(entry.source);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (auto r = zip->write_entry(*bytes); !r) {
            return std::unexpected(PackError::io_error("write zip entry to", archive, r.error()));
        }
    }
    for (const auto& [path, bytes] : extras.injected_files) {
        if (auto r = zip->start_entry(path, 0644); !r) return zip_error(r.error());
        if (auto r = zip->write_entry(bytes); !r) {
            return std::unexpected(PackError::io_error("write injected zip entry to", archive, r.error()));
        }
    }
    if (auto r = zip->finish(); !r) return zip_error(r.error());
    return archive;
}

std::expected<PackedArchive, PackError> pack(const PackRequest& request) {
    // The stage's `output_dir` is not the packer's: the archive goes to
    // `request.output_dir`, so the stage's value is neither read nor checked.
    auto ignore = build_ignore_rules(request.source);
    if (!ignore) return std::unexpected(std::move(ignore.error()));
    auto filter = StageFilter::make(request.stage, request.platform);
    if (!filter) return std::unexpected(std::move(filter.error()));
    auto archive = create_archive(request.source, request.name, request.version, request.output_dir, *ignore,
                                  request.platform, *filter, request.extras);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto checksum = compute_archive_checksum(*archive);
    if (!checksum) return std::unexpected(std::move(checksum.error()));

    PackedArchive out{*archive, std::move(*checksum), {}, {}, {}};
    if (request.key != nullptr) {
        auto signature = sign_archive(*archive, *request.key);
        if (!signature) return std::unexpected(std::move(signature.error()));
        out.signature = std::move(signature->signature);
        out.key_id = std::move(signature->key_id);
    }
    if (request.platform) out.platform_name = request.platform->to_string();
    return out;
}

}  // namespace quarn::core
