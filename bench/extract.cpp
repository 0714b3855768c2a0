// Package archive extraction against bsdtar on the same archives, in one run:
//   (a) a tar.gz of about 200 MB, (b) a zip of 20,000 small files.
// Paired runs; goal: faster than bsdtar on both (median ratio at least 1).
// VO_BENCH_SMOKE=1 shrinks both to a few files.

#include "bench_support.hpp"
#include "quarn/core/archive/archive_extract.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {
namespace fs = std::filesystem;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

struct Fixture {
    vo::bench::ScratchDir scratch{"extract"};
    fs::path root = scratch.path();
    fs::path tgz;
    fs::path zip;

    Fixture() {
        std::mt19937_64 rng(42);
        // (a) large files, mostly incompressible like the assets packages carry.
        const std::size_t big_files = vo::bench::smoke() ? 4 : 200;
        const std::size_t big_size = 1 << 20;
        const fs::path big = root / "big" / "pkg";
        fs::create_directories(big / "otls");
        std::string buf(big_size, '\0');
        for (std::size_t i = 0; i < big_files; ++i) {
            for (std::size_t j = 0; j + 8 <= big_size * 7 / 8; j += 8) {
                const auto r = rng();
                std::memcpy(buf.data() + j, &r, 8);
            }
            for (std::size_t j = big_size * 7 / 8; j < big_size; ++j) buf[j] = "houdini package "[j % 16];
            std::ofstream(big / "otls" / fmt::format("asset{}.hda", i), std::ios::binary) << buf;
        }
        tgz = root / "big.tar.gz";
        run(fmt::format("bsdtar -czf '{}' -C '{}' pkg", tgz.string(), (root / "big").string()));

        // (b) many small files in a few folders.
        const std::size_t small_files = vo::bench::smoke() ? 200 : 20000;
        const fs::path small = root / "small" / "pkg";
        for (std::size_t i = 0; i < small_files; ++i) {
            const fs::path dir = small / fmt::format("d{}", i % 100);
            if (i < 100) fs::create_directories(dir);
            std::ofstream(dir / fmt::format("f{}.py", i), std::ios::binary)
                << fmt::format("# file {}\nVALUE = {}\n", i, rng() % 100000) << std::string(200 + i % 300, 'x');
        }
        zip = root / "small.zip";
        run(fmt::format("cd '{}' && bsdtar --format zip -cf '{}' pkg", (root / "small").string(), zip.string()));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double extract_seconds(void (*extract)(const fs::path&, const fs::path&), const fs::path& archive) {
    const fs::path out = fixture().root / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    const auto start = std::chrono::steady_clock::now();
    extract(archive, out / "pkg");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(out);
    return s;
}

void ours(const fs::path& archive, const fs::path& dest) {
    if (auto r = quarn::core::archive::extract_archive_sync(archive, dest); !r)
        throw std::runtime_error(r.error().message());
}

void bsdtar(const fs::path& archive, const fs::path& dest) {
    fs::create_directories(dest);
    run(fmt::format("bsdtar -xf '{}' -C '{}'", archive.string(), dest.string()));
}

// Each iteration extracts with both, in turn; the reported time is ours.
void extract_pair(benchmark::State& state, const fs::path& archive, std::string_view what) {
    std::vector<double> mine, theirs;
    for (auto _ : state) {
        mine.push_back(extract_seconds(ours, archive));
        theirs.push_back(extract_seconds(bsdtar, archive));
        state.SetIterationTime(mine.back());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(archive)));
    const double m = vo::bench::median(mine);
    const double t = vo::bench::median(theirs);
    state.counters["bsdtar_ms"] = 1000 * t;
    vo::bench::print_goal(what, t / m, "as fast as bsdtar", ">=", 1);
}

void BM_TarGz(benchmark::State& s) { extract_pair(s, fixture().tgz, "extract tar.gz"); }
void BM_Zip20k(benchmark::State& s) {
    extract_pair(s, fixture().zip, vo::bench::smoke() ? "extract zip, 200 files" : "extract zip, 20000 files");
}

BENCHMARK(BM_TarGz)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vo::bench::smoke() ? 1 : 5);
BENCHMARK(BM_Zip20k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vo::bench::smoke() ? 1 : 5);

}  // namespace

BENCHMARK_MAIN();
