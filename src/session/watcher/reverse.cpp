// The reverse loop: digital assets that Houdini saves in the session's copy
// go back into the workspace, in the representation the workspace already
// keeps (expanded sources or the asset file); a new one is never created.

#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "session/watcher/common.hpp"
#include "session/watcher/debounced.hpp"
#include "session/watcher/watcher.hpp"

#include <algorithm>
#include <set>

namespace vo::session::watcher {

namespace fs = std::filesystem;
namespace log = foundation::log;

namespace {

constexpr std::string_view kReverseTarget = "vostrelle_desktop_lib::session::watcher::reverse";

// Compares the last extension without regard to ASCII case: Tool.HDA gives "hda" and matches,
// tool.hda.bak gives "bak" and does not. A name with no extension, or only a trailing dot, fails
// the size test.
bool is_asset_file(const fs::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    static constexpr std::string_view kKinds[] = {"hda", "hdanc", "hdalc", "otl", "otlnc", "otllc"};
    return std::find(std::begin(kKinds), std::end(kKinds), ext) != std::end(kKinds);
}

void no_target(const WatchPlan& plan, const fs::path& file) {
    log::debug(kReverseTarget,
               "Reverse sync: {} has no existing otls-src/ or otls/ target in workspace {}; skipping (won't create "
               "a new representation)",
               file.string(), plan.workspace.string());
}

// Picks the target by what the workspace already holds: for tool.hda the folder otls-src/tool
// wins, then the file otls/tool.hda, else nothing is written. A successful write is recorded in
// `writes` so that the forward loop does not carry it back; failures are logged here and go no
// further.
void sync_back(const WatchPlan& plan, RecentWrites& writes, const fs::path& file, std::stop_token stop) {
    const std::string stem = file.stem().string();
    if (stem.empty() || !foundation::utf8::is_valid(stem)) return no_target(plan, file);
    std::error_code ec;
    const fs::path expanded = plan.workspace / "otls-src" / stem;
    std::expected<void, std::string> outcome;
    // An error while testing counts as no folder, and the plain asset file is tried next.
    if (fs::is_directory(expanded, ec)) {
        // Without hotl this returns and does not fall back to otls/, since the expanded sources
        // are the form this asset is kept in.
        if (!plan.hotl) {
            log::debug(kReverseTarget,
                       "Reverse sync: {} uses expanded sources but no hotl is available for session {}; skipping",
                       file.string(), plan.session_id);
            return;
        }
        // ensure_parent_inside checks a target's parent, so a placeholder name below the folder
        // has the folder itself checked.
        outcome = ensure_parent_inside(plan.workspace, expanded / "x");
        if (outcome) outcome = run_hotl(*plan.hotl, "-t", expanded, file, stop);
        // hotl writes into a folder, so the whole tree is recorded and not a single path.
        if (outcome) {
            record_dir_writes(writes, expanded);
            log::info(kReverseTarget, "Reverse-synced HDA {} -> {}", file.string(), expanded.string());
        }
    } else if (const fs::path own = plan.workspace / "otls" / file.filename(); fs::is_regular_file(own, ec)) {
        outcome = ensure_parent_inside(plan.workspace, own);
        if (outcome) outcome = copy_over(file, own);
        if (outcome) {
            record_write(writes, own);
            log::info(kReverseTarget, "Reverse-synced HDA {} -> {}", file.string(), own.string());
        }
    } else {
        return no_target(plan, file);
    }
    if (!outcome) log::warn(kReverseTarget, "Reverse sync of {} failed: {}", file.string(), outcome.error());
}

}  // namespace

std::expected<void, std::string> run_reverse_watcher(const WatchPlan& plan, RecentWritesPtr writes,
                                                     std::stop_token stop) {
    const fs::path dir = plan.staging / "otls";
    std::error_code ec;
    // A folder must exist before it can be watched, and the session's copy may have no otls yet.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to ensure " + dir.string() + ": " + ec.message());
    auto watcher = DebouncedWatcher::create(kDebounce);
    if (!watcher) return std::unexpected("Failed to start reverse fs watcher: " + watcher.error());
    // Not recursive: files saved in subfolders of otls are not reported.
    if (auto w = watcher->watch(dir, false); !w)
        return std::unexpected("Failed to watch " + dir.string() + ": " + w.error());
    log::info(kReverseTarget, "Reverse-watching {} for session {} (workspace: {})", dir.string(), plan.session_id,
              plan.workspace.string());
    for (;;) {
        if (stop.stop_requested()) {
            log::debug(kReverseTarget, "Reverse watcher for session {} shutting down ({})", plan.session_id,
                       dir.string());
            return {};
        }
        // Waits at most about kBatchWait, 500 ms, so a stop request is seen at the top of the loop
        // even when nothing is saved.
        auto batch = watcher->next(kBatchWait);
        if (batch.kind == Batch::Kind::Timeout) continue;
        if (batch.kind == Batch::Kind::Errors) {
            for (const auto& e : batch.errors)
                log::warn(kReverseTarget, "Reverse watcher error on {}: {}", dir.string(), e);
            continue;
        }
        // The extension is tested first, so only asset files are read for their digest. Dropping
        // files that still match a recorded write keeps a forward rebuild from being copied back
        // as if Houdini had saved it.
        std::set<fs::path> saved;
        for (const auto& path : batch.paths)
            if (is_asset_file(path) && !was_just_written_by_us(*writes, path)) saved.insert(path);
        for (const auto& file : saved) sync_back(plan, *writes, file, stop);
    }
}

}  // namespace vo::session::watcher
