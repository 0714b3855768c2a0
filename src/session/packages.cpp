/*
 * Gives a session its own copy of a project's package files when at least one of them points into
 * a "_dev" folder. stage_for_session reads the manifests, copies each dev package's source tree
 * with copy_dir_filtered and rewrites the paths in its manifest to that copy; the remaining
 * manifests are written out unchanged beside it. The result lives in a folder named after the
 * session id, with "packages" for the manifests and "content" for the copies. prune_stale_staging
 * removes such folders once their id is no longer in the live set.
 */
#include "session/packages.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/file_write.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/json/bounded_parse.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>

namespace vo::session::packages {

namespace fs = std::filesystem;
namespace log = foundation::log;
using model::AppError;
using model::ErrorCode;

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::session::packages";

std::unexpected<AppError> fail(ErrorCode code, std::string message) {
    return std::unexpected(AppError(code, std::move(message)));
}
std::unexpected<AppError> fs_fail(std::string message) { return fail(ErrorCode::FilesystemError, std::move(message)); }

// Invalid bytes are replaced, so for a path that is not UTF-8 the text no longer names the same
// file. Open and join the path itself, not this text.
std::string text_of(const fs::path& p) { return foundation::utf8::from_lossy(p.native()); }

// Segments split at every "/" and every "\".
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Runs one step past the end so that the last segment is pushed too. "/a//b" gives "", "a",
    // "", "b", and an empty path gives one empty segment. The views point into path, which must
    // outlive them.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            out.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Compares whole segments: "/p/_dev/tool" matches, "/p/my_dev/tool" does not.
bool has_dev_segment(std::string_view path) {
    for (auto s : segments(path))
        if (s == "_dev") return true;
    return false;
}

// A package file of the project's folder, which the developer or another
// program may fill with anything: a FIFO or a device there is unreadable,
// never waited on, and a file past the text bound is never read whole.
std::expected<std::string, std::string> read_utf8(const fs::path& path) {
    auto text = foundation::read_regular_file(path, foundation::kTextFileBound);
    if (!text) {
        if (text.error() == std::errc::is_a_directory)
            return std::unexpected(std::string("Is a directory (os error 21)"));
        return std::unexpected(foundation::read_error_text(text.error(), foundation::kTextFileBound));
    }
    if (!foundation::utf8::is_valid(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*text);
}

// The reason for a failure is dropped. stage_for_session treats such a text as a manifest without
// a dev path and copies it as it stands.
std::optional<nlohmann::json> parse(const std::string& text) {
    auto doc = foundation::json::parse_bounded(text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

// Replaced in one step: whatever another process put at the name (a link,
// a FIFO) goes without being written through or waited on.
Result<void> write_text(const fs::path& path, const std::string& text) {
    if (auto written = foundation::paths::write_atomic(path, text); !written)
        return fs_fail(fmt::format("Failed to write {}: {}", text_of(path), written.error().code.message()));
    return {};
}

// A name that is one ordinary path component: a stem of "." or ".." (from
// "..json" or "...json") would put the content copy outside the content folder.
bool is_plain_component(std::string_view name) {
    // A backslash passes here, since it is an ordinary character in a POSIX file name;
    // stage_for_session tests the session id for it separately.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// Only names the folder; stage_for_session creates it on the way to the session's own folders.
Result<fs::path> default_staging_root() {
    auto dir = foundation::paths::vostrelle_dir();
    if (!dir) return fs_fail(dir.error().message());
    return *dir / "session-staging";
}

// Returns the first matching string of the "hpath" array and passes over entries of other types.
// An "hpath" that is a single string instead of an array counts as no dev path.
std::optional<std::string> dev_hpath_in_value(const nlohmann::json& doc) {
    if (!doc.is_object()) return std::nullopt;
    const auto it = doc.find("hpath");
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    for (const auto& e : *it)
        if (e.is_string() && has_dev_segment(e.get_ref<const std::string&>())) return e.get<std::string>();
    return std::nullopt;
}

// "/p/_dev/tool/otls" gives "tool". The first "_dev" decides: if it comes last or an empty segment
// follows, as in "/p/_dev/", the result is nothing even when another "_dev" comes later. The
// returned view points into dev_hpath.
std::optional<std::string_view> dev_install_segment(std::string_view dev_hpath) {
    const auto segs = segments(dev_hpath);
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (segs[i] != "_dev") continue;
        if (i + 1 < segs.size() && !segs[i + 1].empty()) return segs[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

// Changes doc in place, at any depth. With first "/p/_dev/tool" and replacement "/s/content/tool",
// the string "/p/_dev/tool/otls" becomes "/s/content/tool/otls". The pass for second runs on the
// text that the pass for first left behind.
void rewrite_paths_in_value(nlohmann::json& doc, const std::string& first, const std::string& second,
                            const std::string& replacement) {
    const auto replace_all = [&](std::string& s, const std::string& pattern) {
        // An empty pattern is found at every position without moving the search forward, so the
        // loop below would not end.
        if (pattern.empty()) return;
        std::string out;
        std::size_t at = 0;
        // The result is built in a separate string and the search resumes after each hit, so
        // inserted text is not searched again in the same pass, even when the replacement contains
        // the pattern.
        for (std::size_t hit; (hit = s.find(pattern, at)) != std::string::npos; at = hit + pattern.size())
            out.append(s, at, hit - at).append(replacement);
        out.append(s, at);
        s = std::move(out);
    };
    if (doc.is_string()) {
        auto& s = doc.get_ref<std::string&>();
        replace_all(s, first);
        replace_all(s, second);
    } else if (doc.is_object() || doc.is_array()) {
        // Iterating over a JSON object yields its values, so the keys stay as they are.
        for (auto& v : doc) rewrite_paths_in_value(v, first, second, replacement);
    }
}

// Calls itself for each subfolder. The first folder that cannot be created or listed, or file that
// cannot be copied, ends the whole copy with an error, and what was copied up to then stays in
// dst.
Result<void> copy_dir_filtered(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    fs::create_directories(dst, ec);
    if (ec) return fs_fail(fmt::format("Failed to create {}: {}", text_of(dst), ec.message()));
    fs::directory_iterator it(src, ec);
    if (ec) return fs_fail(fmt::format("Failed to read {}: {}", text_of(src), ec.message()));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code st_ec;
        // The status is of the entry itself, not of a link's target. A link therefore matches
        // neither branch below and is left out, like a FIFO or a device, so a link back to a
        // parent folder cannot make the recursion endless.
        const auto status = it->symlink_status(st_ec);
        // An entry whose status cannot be read costs only itself, while a failed copy further down
        // ends the staging.
        if (st_ec) {
            log::warn(kTarget, "Cannot stat {} during copy: {}", text_of(it->path()), st_ec.message());
            continue;
        }
        const fs::path name = it->path().filename();
        const std::string shown = text_of(name);
        if (fs::is_regular_file(status)) {
            if (shown == ".DS_Store" || shown == ".vo_install_state.json") continue;
            // Joined from the raw name, not from the text used for the comparisons, so a name that
            // is not UTF-8 keeps its bytes.
            const fs::path to = dst / name;
            // Read as it was listed: a file swapped for a link or a FIFO since is refused.
            if (auto copied = foundation::copy_file_over(it->path(), to, foundation::Links::Refuse); !copied)
                return fs_fail(fmt::format("Failed to copy {} -> {}: {}", text_of(it->path()), text_of(to),
                                           copied.error().message()));
        } else if (fs::is_directory(status)) {
            // Tested again in each recursion, so these folders are left out at every depth. The
            // names apply to folders alone: a regular file called "build" is copied.
            if (shown == ".git" || shown == ".quarn" || shown == "dist" || shown == "build" || shown == "target" ||
                shown == "node_modules")
                continue;
            if (auto r = copy_dir_filtered(it->path(), dst / name); !r) return r;
        }
    }
    return {};
}

// There are three outcomes: an empty optional when there is nothing to stage, the staged folders,
// or an error. After an error a partly filled session folder can remain; the next staging under
// the same id clears it first, and pruning removes it once the id is no longer live.
Result<std::optional<StagedSession>> stage_for_session(const std::string& session_id,
                                                       const fs::path& project_packages_dir,
                                                       const fs::path& staging_root,
                                                       const DevWorkspaces& dev_workspaces) {
    std::error_code ec;
    const fs::path packages_dir = fs::canonical(project_packages_dir, ec);
    // A project without a packages folder ends up here, which is a normal case and not an error.
    if (ec) return std::optional<StagedSession>{};
    fs::directory_iterator it(packages_dir, ec);
    if (ec)
        return fs_fail(
            fmt::format("Failed to read project packages dir {}: {}", text_of(project_packages_dir), ec.message()));
    // The texts are read once and kept, so the count and the staging loop below judge the same
    // content even if a file changes on disk in between.
    std::vector<std::pair<fs::path, std::string>> manifests;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        // The match is exact, so "tool.JSON" is passed over.
        if (path.extension() != ".json") continue;
        auto text = read_utf8(path);
        // A manifest that cannot be read is missing from the staged set as well, whereas one that
        // reads but does not parse is still copied.
        if (!text) {
            log::warn(kTarget, "Skipping unreadable manifest {}: {}", text_of(path), text.error());
            continue;
        }
        manifests.emplace_back(path, std::move(*text));
    }
    // Counted before anything is written, so a project without dev packages leaves the staging
    // root untouched.
    std::size_t dev_count = 0;
    for (const auto& [path, text] : manifests)
        if (auto doc = parse(text); doc && dev_hpath_in_value(*doc)) ++dev_count;
    if (dev_count == 0) return std::optional<StagedSession>{};

    // The session id names a folder that is removed whole: it must be one
    // plain component, never a path that reaches outside the staging root.
    if (!is_plain_component(session_id) || session_id.find('\\') != std::string::npos)
        return fs_fail(fmt::format("Invalid session id for staging: {}", session_id));
    const fs::path session_dir = staging_root / session_id;
    // Looks at the name itself, so a dangling link there is found too. Clearing the old folder
    // keeps files of an earlier staging under this id from mixing with the new ones.
    if (fs::exists(fs::symlink_status(session_dir, ec))) {
        ec = foundation::remove_tree(session_dir);
        if (ec)
            return fs_fail(
                fmt::format("Failed to clear stale session staging at {}: {}", text_of(session_dir), ec.message()));
    }
    const fs::path out_packages = session_dir / "packages";
    const fs::path content = session_dir / "content";
    fs::create_directories(out_packages, ec);
    if (ec)
        return fs_fail(
            fmt::format("Failed to create session packages dir {}: {}", text_of(out_packages), ec.message()));
    fs::create_directories(content, ec);
    if (ec) return fs_fail(fmt::format("Failed to create session content dir {}: {}", text_of(content), ec.message()));

    // packages gains one entry for each dev manifest, so on success its size equals dev_count;
    // plain manifests are written out but not listed.
    StagedSession staged{out_packages, {}};
    for (const auto& [path, text] : manifests) {
        const std::string file_name = path.filename().string();
        // Unlike an unreadable text, which is skipped, a name that is not UTF-8 ends the staging.
        if (!foundation::utf8::is_valid(file_name))
            return fs_fail(fmt::format("Manifest has non-UTF8 file name: {}", text_of(path)));
        const fs::path dest = out_packages / file_name;
        const auto doc = parse(text);
        const auto dev = doc ? dev_hpath_in_value(*doc) : std::nullopt;
        if (!dev) {
            if (auto w = write_text(dest, text); !w) return std::unexpected(w.error());
            continue;
        }
        const std::string stem = path.stem().string();
        if (!is_plain_component(stem) || !foundation::utf8::is_valid(stem))
            return fs_fail(fmt::format("Manifest has no JSON stem: {}", text_of(path)));
        // "tool.json" gets its copy in content/tool. File names in one folder are distinct and
        // these share one extension, so two manifests do not end up with the same copy folder.
        const fs::path copy = content / stem;
        // The manifest's path may go through links. Resolving it gives the real folder to copy and
        // a second spelling of it, and both spellings are replaced in the manifest below.
        const fs::path source = fs::canonical(fs::path(*dev), ec);
        if (ec) return fs_fail(fmt::format("Cannot resolve dev-package source {}: {}", *dev, ec.message()));
        if (auto r = copy_dir_filtered(source, copy); !r) return std::unexpected(r.error());
        // Parsed a second time because doc is const and the rewrite changes the document in place.
        auto parsed = foundation::json::parse_bounded(text);
        if (!parsed)
            return fail(ErrorCode::PackageError,
                        fmt::format("Manifest {} is not valid JSON: {}", file_name, parsed.error()));
        nlohmann::json& rewritten = *parsed;
        rewrite_paths_in_value(rewritten, *dev, text_of(source), text_of(copy));
        std::string pretty;
        // dump throws on a string that is not valid UTF-8; the catch turns that into this
        // function's own error result.
        try {
            pretty = rewritten.dump(2);
        } catch (const nlohmann::json::exception& e) {
            return fail(ErrorCode::PackageError,
                        fmt::format("Failed to re-serialize manifest {}: {}", file_name, e.what()));
        }
        if (auto w = write_text(dest, pretty); !w) return std::unexpected(w.error());
        // The resolved source stands in as the workspace unless dev_workspaces has an entry for
        // the segment after "_dev": for "/p/_dev/tool/otls" the key looked up is "tool".
        fs::path workspace = source;
        if (auto seg = dev_install_segment(*dev))
            if (auto found = dev_workspaces.find(std::string(*seg)); found != dev_workspaces.end())
                workspace = found->second;
        staged.packages.push_back(StagedDevPackage{stem, std::move(workspace), copy});
    }
    log::info(kTarget, "Staged {} dev-linked package(s) for session {} at {}", dev_count, session_id,
              text_of(out_packages));
    return std::optional<StagedSession>(std::move(staged));
}

// Each folder whose name is not in the set is deleted with all its content, so the caller must
// pass the id of every session that still uses its staging. Nothing is returned: a root that
// cannot be listed ends the call quietly, and a failed removal is logged before the loop goes on.
void prune_stale_staging(const fs::path& staging_root, const std::set<std::string>& live_session_ids) {
    std::error_code ec;
    fs::directory_iterator it(staging_root, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        // A name that is not UTF-8 is left in place, not taken for a stale id.
        if (name.empty() || !foundation::utf8::is_valid(name)) continue;
        if (live_session_ids.contains(name)) continue;
        std::error_code rm_ec;
        // A plain file here is not a session folder: reported, not removed.
        if (!fs::is_directory(it->symlink_status(rm_ec))) rm_ec = std::make_error_code(std::errc::not_a_directory);
        else rm_ec = foundation::remove_tree(it->path());
        if (rm_ec)
            log::warn(kTarget, "Failed to remove stale session staging dir {}: {}", text_of(it->path()),
                      rm_ec.message());
    }
}

// If the default root cannot be resolved, nothing is pruned and nothing is logged.
void prune_stale_staging(const std::set<std::string>& live_session_ids) {
    auto root = default_staging_root();
    if (!root) return;
    prune_stale_staging(*root, live_session_ids);
}

}  // namespace vo::session::packages
