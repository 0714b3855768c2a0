// The projects listing while another process holds the database's write
// lock, alone and with 1 and 4 of the application's own project writes
// queued behind that lock. A listing reads committed rows and must never
// wait for a write that has not got the lock yet. Goal: every median under
// 10 ms. The other process holds its transaction for the whole measurement;
// the queued writes are renames through the application's write path, and
// they finish once it lets go. VO_BENCH_SMOKE=1 lists 20 projects, else 500.

#include "bench_support.hpp"
#include "commands/projects/crud.hpp"
#include "db/db.hpp"
#include "db/projects.hpp"
#include "foundation/text/time.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int project_count() { return vo::bench::smoke() ? 20 : 500; }

void fill_once() {
    static const bool filled = [] {
        if (!vo::db::initialize_db()) throw std::runtime_error("database");
        auto conn = vo::db::open_connection();
        if (!conn) throw std::runtime_error("connection");
        for (int n = 0; n < project_count(); ++n) {
            vo::db::Project p;
            p.id = fmt::format("p{:04}", n);
            p.name = fmt::format("Project {}", n);
            p.houdini_version = "20.5.410";
            p.package_ids = {"acme/tools@1.2.0"};
            p.sort_order = n;
            p.created_at = p.last_used = p.updated_at = vo::foundation::time::now();
            if (!vo::db::projects::db_insert_project(*conn, p, std::nullopt)) throw std::runtime_error("insert");
        }
        return true;
    }();
    (void)filled;
}

// Another process with a write transaction open on the database until dropped.
class LockHolder {
public:
    LockHolder() {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            auto conn = vo::db::Connection::open(vo::db::get_db_path().value());
            const bool locked = conn && conn->execute_batch("BEGIN IMMEDIATE; UPDATE projects SET name = name;");
            const char byte = locked ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            char ignored;
            (void)!::read(release[0], &ignored, 1);  // until the parent lets go
            ::_exit(locked ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 'n';
        const bool told = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!told || byte != 'y') {
            finish();
            throw std::runtime_error("the other process could not take the write lock");
        }
    }
    ~LockHolder() { finish(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    void finish() {
        if (release_ >= 0) ::close(release_);  // the child's read returns; it exits, rolling back
        release_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int release_ = -1;
};

void BM_ListingWhileAnotherProcessWrites(benchmark::State& state) {
    fill_once();
    const auto writers = static_cast<int>(state.range(0));
    // One listing first, so what is measured is a listing of unchanged rows.
    if (!vo::commands::projects::get_projects_remote_text()) {
        state.SkipWithError("listing failed");
        return;
    }
    std::vector<double> ms;
    int written = 0;
    {
        std::optional<LockHolder> holder(std::in_place);
        std::vector<std::thread> queued;
        std::atomic<int> done{0};
        for (int w = 0; w < writers; ++w) {
            queued.emplace_back([&, w] {
                auto conn = vo::db::open_connection();
                vo::db::UpdateProjectRequest rename;
                rename.id = fmt::format("p{:04}", w);
                rename.name = fmt::format("Renamed {}", w);
                if (conn && vo::db::projects::db_update_project(*conn, rename)) ++done;
            });
        }
        // The writes reach the lock and wait there.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            auto listed = vo::commands::projects::get_projects_remote_text();
            const double seconds = vo::bench::seconds_since(start);
            if (!listed) {
                state.SkipWithError("listing failed");
                break;
            }
            benchmark::DoNotOptimize(listed);
            ms.push_back(seconds * 1000);
            state.SetIterationTime(seconds);
        }
        // The other process lets go here; the queued writes then go through.
        // Each of them waits for the lock no longer than the engine's busy
        // timeout, so the measurement stays well within it.
        holder.reset();
        for (auto& t : queued) t.join();
        written = done.load();
    }
    if (written != writers)
        state.SkipWithError(fmt::format("{} of {} queued writes failed", writers - written, writers).c_str());
    state.counters["queued_writes"] = writers;
    const double median = vo::bench::median(ms);
    const double worst = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    const std::string what = fmt::format(
        "listing of {} projects, another process holding the write lock, {} write{} "
        "queued",
        project_count(), writers, writers == 1 ? "" : "s");
    std::printf("goal: %s: %.2f ms median, %.2f ms worst (goal < 10 ms): %s\n", what.c_str(), median, worst,
                median < 10 ? "met" : "MISSED");
    std::fflush(stdout);
}
BENCHMARK(BM_ListingWhileAnotherProcessWrites)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
