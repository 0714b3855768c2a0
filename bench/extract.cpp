// Package archive extraction against bsdtar on the same archives, in one run:
//   (a) a tar.gz of about 200 MB, (b) a zip of 20,000 small files.
// VO_BENCH_SMOKE=1 shrinks both to a few files.

#include "bench_support.hpp"
#include "quarn/core/archive/archive_extract.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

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

template <typename Extract>
void extract_loop(benchmark::State& state, const fs::path& archive, Extract extract) {
    const fs::path out = fixture().root / "out";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        extract(archive, out / "pkg");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(archive)));
    fs::remove_all(out);
}

void ours(const fs::path& archive, const fs::path& dest) {
    if (auto r = quarn::core::archive::extract_archive_sync(archive, dest); !r)
        throw std::runtime_error(r.error().message());
}

void bsdtar(const fs::path& archive, const fs::path& dest) {
    fs::create_directories(dest);
    run(fmt::format("bsdtar -xf '{}' -C '{}'", archive.string(), dest.string()));
}

void BM_TarGz_Ours(benchmark::State& s) { extract_loop(s, fixture().tgz, ours); }
void BM_TarGz_Bsdtar(benchmark::State& s) { extract_loop(s, fixture().tgz, bsdtar); }
void BM_Zip20k_Ours(benchmark::State& s) { extract_loop(s, fixture().zip, ours); }
void BM_Zip20k_Bsdtar(benchmark::State& s) { extract_loop(s, fixture().zip, bsdtar); }

BENCHMARK(BM_TarGz_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarGz_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zip20k_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zip20k_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
