/*
 * Carries workspace edits into the session's copy and runs both loops on threads of their own.
 * start_for_session gives each plan a forward and a reverse thread that share one RecentWrites
 * table. run_watcher sorts a batch into assets for collapse_hda and files for sync_plain_file, and
 * both record what they wrote so that the reverse loop leaves it alone. WatcherHandle owns the
 * stop sources and threads; stopping is a request the loops notice between batches, and a running
 * hotl gets the same token.
 */
#include "session/watcher/watcher.hpp"

#include "foundation/log/log.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/process/task_runtime.hpp"
#include "foundation/text/utf8.hpp"
#include "session/bridge_client.hpp"
#include "session/watcher/common.hpp"
#include "session/watcher/debounced.hpp"

#include <pthread.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace vo::session::watcher {

namespace fs = std::filesystem;
namespace log = foundation::log;

namespace {

constexpr std::string_view kWatcherTarget = "vostrelle_desktop_lib::session::watcher";

// Applied to the first part of the path below the workspace, by exact name: build/a.py is skipped,
// src/build/a.py is not.
bool skipped_first_segment(std::string_view s) {
    static constexpr std::string_view kDirs[] = {".git", ".quarn", "dist", "build", "target", "node_modules"};
    return std::find(std::begin(kDirs), std::end(kDirs), s) != std::end(kDirs);
}

// Looks at the file name alone, in whatever folder it lies. Native libraries are matched on the
// last extension without regard to ASCII case, so Plugin.DLL gives "dll" and is left out of the
// copy.
bool skipped_file(const fs::path& rel) {
    const std::string name = rel.filename().string();
    if (name == ".DS_Store" || name == ".vo_install_state.json") return true;
    std::string ext = rel.extension().string();
    if (ext.empty()) return false;
    ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return ext == "dll" || ext == "so" || ext == "dylib" || ext == "pyd";
}

void reload_in_session(const SessionHub& hub, const std::string& session_id, const fs::path& target) {
    if (!hub.registry) return;
    // Captures copies, because the job may still run after this call has returned. A failed reload
    // is only logged: the asset in the copy is already rebuilt by then.
    foundation::Runtime::global().post_blocking([registry = hub.registry, session_id, target] {
        auto r = bridge_client::exec_python(*registry, session_id, reload_code(target));
        if (r) log::debug(kWatcherTarget, "Reloaded HDA in session {}: {}", session_id, target.string());
        else
            log::debug(kWatcherTarget, "Could not reload HDA in session {} (bridge unavailable?): {}", session_id,
                       r.error().message);
    });
}

// Rebuilds one asset from its folder: otls-src/tool becomes otls/tool.hda in the copy. hotl gets
// the folder first and the asset file second, the same order sync_back uses with "-t" for the
// other direction.
void collapse_hda(const WatchPlan& plan, const SessionHub& hub, RecentWrites& writes, const std::string& name,
                  std::stop_token stop) {
    if (!plan.hotl) {
        log::debug(kWatcherTarget, "Skipping HDA collapse for {} — no hotl available for this session", name);
        return;
    }
    const fs::path source = plan.workspace / "otls-src" / name;
    std::error_code ec;
    // The events may have come from the folder's removal; an asset built earlier then stays in the
    // copy.
    if (!fs::exists(source, ec)) return;
    const fs::path target = plan.staging / "otls" / (name + ".hda");
    auto outcome = [&]() -> std::expected<void, std::string> {
        if (auto inside = ensure_parent_inside(plan.staging, target); !inside) return inside;
        return run_hotl(*plan.hotl, "-l", source, target, stop);
    }();
    if (!outcome) {
        log::warn(kWatcherTarget, "HDA collapse for {}/{} failed: {}", plan.workspace.string(), name, outcome.error());
        return;
    }
    // The reverse loop watches this folder and would take an unrecorded file for one saved by
    // Houdini.
    record_write(writes, target);
    log::info(kWatcherTarget, "Rebuilt HDA {}", target.string());
    reload_in_session(hub, plan.session_id, target);
}

// The lambda's result has three cases: an error is logged, false means there was nothing to copy,
// and true means a copy was made and must be recorded.
void sync_plain_file(const WatchPlan& plan, RecentWrites& writes, const fs::path& rel) {
    const fs::path source = plan.workspace / rel;
    const fs::path dest = plan.staging / rel;
    auto outcome = [&]() -> std::expected<bool, std::string> {
        std::error_code ec;
        const auto status = fs::status(source, ec);
        // A source that is gone by now is no error: removals are reported as paths too, and the
        // file in the copy is left as it is.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            return std::unexpected("stat " + source.string() + ": " + ec.message());
        // Folders end here as well; ensure_parent_inside creates them in the copy once a file
        // inside them is synced.
        if (ec || !fs::is_regular_file(status)) return false;
        if (auto inside = ensure_parent_inside(plan.staging, dest); !inside) return std::unexpected(inside.error());
        if (auto copied = copy_over(source, dest); !copied) return std::unexpected(copied.error());
        return true;
    }();
    if (!outcome) {
        log::warn(kWatcherTarget, "Plain-file sync of {} failed: {}", rel.string(), outcome.error());
        return;
    }
    if (!*outcome) return;
    record_write(writes, dest);
    log::debug(kWatcherTarget, "Synced {} -> {}", source.string(), dest.string());
}

}  // namespace

// Puts the path into a double-quoted Python literal: /a/my "x".hda gives hou.hda.reloadFile("/a/my
// \"x\".hda"). Unescaped, a quote or line break in a file name would end the literal early.
std::string reload_code(const fs::path& hda) {
    std::string literal = "\"";
    for (const char c : foundation::utf8::from_lossy(hda.native())) {
        switch (c) {
            case '\\': literal += "\\\\"; break;
            case '"': literal += "\\\""; break;
            case '\t': literal += "\\t"; break;
            case '\r': literal += "\\r"; break;
            case '\n': literal += "\\n"; break;
            default: literal += c;
        }
    }
    return "hou.hda.reloadFile(" + literal + "\")";
}

std::optional<fs::path> resolve_hotl(const fs::path& bundle) {
    for (const auto* rel : {"Contents/MacOS/hotl", "Contents/Resources/hfs/bin/hotl", "bin/hotl"}) {
        std::error_code ec;
        if (fs::exists(bundle / rel, ec)) return bundle / rel;
    }
    return std::nullopt;
}

std::expected<void, std::string> run_watcher(const WatchPlan& plan, const SessionHub& hub, RecentWritesPtr writes,
                                             std::stop_token stop) {
    auto watcher = DebouncedWatcher::create(kDebounce);
    if (!watcher) return std::unexpected("Failed to start fs watcher: " + watcher.error());
    if (auto w = watcher->watch(plan.workspace, true); !w)
        return std::unexpected("Failed to watch workspace " + plan.workspace.string() + ": " + w.error());
    log::info(kWatcherTarget, "Watching {} for session {} (staging: {})", plan.workspace.string(), plan.session_id,
              plan.staging.string());
    for (;;) {
        if (stop.stop_requested()) {
            log::debug(kWatcherTarget, "Watcher for session {} shutting down (workspace: {})", plan.session_id,
                       plan.workspace.string());
            return {};
        }
        auto batch = watcher->next(kBatchWait);
        if (batch.kind == Batch::Kind::Timeout) continue;
        if (batch.kind == Batch::Kind::Errors) {
            for (const auto& e : batch.errors)
                log::warn(kWatcherTarget, "Watcher error on {}: {}", plan.workspace.string(), e);
            continue;
        }
        // Sets fold the batch: ten changed files under otls-src/tool ask for one rebuild of tool.
        std::set<std::string> assets;
        std::set<fs::path> files;
        for (const auto& path : batch.paths) {
            // Comes before the sorting, so an echo of the reverse loop's write starts neither a
            // rebuild nor a copy.
            if (was_just_written_by_us(*writes, path)) continue;
            const auto rel = relative_inside(plan.workspace, path);
            if (!rel) continue;
            auto seg = rel->begin();
            const std::string first = seg->string();
            if (!foundation::utf8::is_valid(first) || skipped_first_segment(first)) continue;
            // Expanded sources reach the copy only as a rebuilt asset. For otls-src/tool/a/b the
            // second part, tool, names it; a path of just otls-src names none and is dropped.
            if (first == "otls-src") {
                if (++seg == rel->end()) continue;
                const std::string asset = seg->string();
                if (foundation::utf8::is_valid(asset)) assets.insert(asset);
                continue;
            }
            if (skipped_file(*rel)) continue;
            files.insert(*rel);
        }
        for (const auto& a : assets) collapse_hda(plan, hub, *writes, a, stop);
        for (const auto& f : files) sync_plain_file(plan, *writes, f);
    }
}

WatcherHandle& WatcherHandle::operator=(WatcherHandle&& other) noexcept {
    if (this != &other) {
        // The threads held so far must be let go first, since destroying a joinable std::thread
        // ends the process.
        stop_and_detach();
        stop_senders_ = std::move(other.stop_senders_);
        threads_ = std::move(other.threads_);
    }
    return *this;
}

WatcherHandle::~WatcherHandle() { stop_and_detach(); }

// Threads may outlive the handle, which works because each holds its own copies of the plan and
// what else it needs, and shares ownership of the write table. Clearing the vectors makes a second
// call do nothing.
void WatcherHandle::stop_and_detach() {
    for (auto& s : stop_senders_) s.request_stop();
    for (auto& t : threads_)
        if (t.joinable()) t.detach();
    stop_senders_.clear();
    threads_.clear();
}

void WatcherHandle::stop_and_join() {
    // Stops are all requested before the first join, so the loops wind down side by side; an idle
    // one notices within about 500 ms. Not to be called from one of these threads, which would be
    // joining itself.
    for (auto& s : stop_senders_) s.request_stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    stop_senders_.clear();
    threads_.clear();
}

std::expected<WatcherHandle, std::string> start_for_session(SessionHub hub, std::vector<WatchPlan> plans) {
    WatcherHandle handle;
    const auto spawn = [&](std::string_view what, std::string name, auto body) -> std::expected<void, std::string> {
        std::stop_source source;
        try {
            handle.threads_.emplace_back([name = std::move(name), body = std::move(body), token = source.get_token()] {
                // The system keeps 15 bytes of a thread's name.
                ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
                body(token);
            });
        } catch (const std::system_error& e) {
            return std::unexpected(std::string(what) + ": " + e.what());
        }
        // Stored only once the thread exists, so a refused thread leaves no stop source behind.
        handle.stop_senders_.push_back(std::move(source));
        return {};
    };
    for (auto& plan : plans) {
        // One table per plan, held by shared pointer in both threads: each loop can look up the
        // other's writes, and the table lives until the last of them ends.
        auto writes = std::make_shared<RecentWrites>();
        auto fwd = spawn("spawn forward watcher thread", "vo-watcher-fwd-" + plan.session_id,
                         [plan, hub, writes](std::stop_token stop) {
                             if (auto r = run_watcher(plan, hub, writes, stop); !r)
                                 log::warn(kWatcherTarget, "Forward watcher exited with error for {}: {}",
                                           plan.workspace.string(), r.error());
                         });
        if (!fwd) return std::unexpected(fwd.error());  // the handle's drop stops what started
        auto rev = spawn("spawn reverse watcher thread", "vo-watcher-rev-" + plan.session_id,
                         [plan, writes](std::stop_token stop) {
                             if (auto r = run_reverse_watcher(plan, writes, stop); !r)
                                 log::warn(kWatcherTarget, "Reverse watcher exited with error for {}: {}",
                                           plan.staging.string(), r.error());
                         });
        if (!rev) return std::unexpected(rev.error());
    }
    return handle;
}

}  // namespace vo::session::watcher
