// The package tree hash against the system's sha256sum over the same bytes,
// for (a) one large file and (b) many small files in a package-like tree.
// Each iteration times both; the reported time is hash_tree's, and the
// counter "speed_vs_sha256sum" is sha256sum's time over hash_tree's (above 1
// means faster than sha256sum; the goal: faster than sha256sum, a median
// ratio of at least 1, printed beside it). Both read from a
// warm page cache, so this measures hashing and per-file overhead, not disks.
// VO_BENCH_SMOKE=1 shrinks the data from 256 MB and 20,000 files to 4 MB and
// 200 files.

#include "quarn/core/store/tree_hash.hpp"
#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Sizes {
    std::size_t big_file;
    std::size_t small_files;
};

Sizes sizes() { return vo::bench::smoke() ? Sizes{4u << 20, 200} : Sizes{256u << 20, 20'000}; }

void write_random(const fs::path& path, std::size_t size, std::mt19937_64& rng) {
    std::vector<std::uint64_t> block(std::min<std::size_t>(size, 1u << 20) / 8 + 1);
    std::ofstream out(path, std::ios::binary);
    std::size_t left = size;
    while (left > 0) {
        for (auto& w : block) w = rng();
        const std::size_t n = std::min(left, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The fixtures live for the whole run and are removed at exit.
struct Fixture {
    vo::bench::ScratchDir scratch{"tree"};
    fs::path root = scratch.path();
    fs::path big_dir;
    fs::path small_dir;
    std::vector<std::string> small_files;  // relative to small_dir

    Fixture() {
        big_dir = root / "big";
        small_dir = root / "small";
        fs::create_directories(big_dir);
        std::mt19937_64 rng(7);
        const auto s = sizes();
        write_random(big_dir / "payload.bin", s.big_file, rng);

        // A package-like spread: 100 folders, files of 200 bytes to 8 KiB.
        std::uniform_int_distribution<std::size_t> len(200, 8192);
        for (std::size_t i = 0; i < s.small_files; ++i) {
            const auto rel = fmt::format("d{:03}/f{:05}.py", i % 100, i);
            fs::create_directories(small_dir / fs::path(rel).parent_path());
            write_random(small_dir / rel, len(rng), rng);
            small_files.push_back(rel);
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Runs sha256sum over `files` from `dir`, output discarded; returns seconds.
double time_sha256sum(const fs::path& dir, const std::vector<std::string>& files) {
    std::vector<std::string> args = {"sha256sum", "--"};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start sha256sum");
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sha256sum failed");
    return std::chrono::duration<double>(end - start).count();
}

double time_hash_tree(const fs::path& dir) {
    const auto start = Clock::now();
    auto digest = quarn::core::tree_hash::hash_tree(dir);
    const auto end = Clock::now();
    if (!digest) throw std::runtime_error(digest.error().message());
    benchmark::DoNotOptimize(digest);
    return std::chrono::duration<double>(end - start).count();
}

void run_pair(benchmark::State& state, const fs::path& dir, const std::vector<std::string>& files, std::size_t bytes,
              std::string_view what) {
    // Warm the page cache for both readers.
    time_hash_tree(dir);
    time_sha256sum(dir, files);
    std::vector<double> ours;
    std::vector<double> theirs;
    for (auto _ : state) {
        ours.push_back(time_hash_tree(dir));
        theirs.push_back(time_sha256sum(dir, files));
        state.SetIterationTime(ours.back());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    const double mine = vo::bench::median(ours);
    const double reference = vo::bench::median(theirs);
    state.counters["sha256sum_ms"] = 1000 * reference;
    state.counters["speed_vs_sha256sum"] = reference / mine;
    vo::bench::print_goal(what, reference / mine, "as fast as sha256sum", ">=", 1);
}

void BM_OneLargeFile(benchmark::State& state) {
    auto& f = fixture();
    run_pair(state, f.big_dir, {"payload.bin"}, sizes().big_file, "tree hash, one large file");
}

void BM_ManySmallFiles(benchmark::State& state) {
    auto& f = fixture();
    std::size_t bytes = 0;
    for (const auto& rel : f.small_files) bytes += fs::file_size(f.small_dir / rel);
    run_pair(state, f.small_dir, f.small_files, bytes, fmt::format("tree hash, {} small files", f.small_files.size()));
}

BENCHMARK(BM_OneLargeFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(vo::bench::smoke() ? 1 : 5);
BENCHMARK(BM_ManySmallFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(vo::bench::smoke() ? 1 : 5);

}  // namespace

BENCHMARK_MAIN();
