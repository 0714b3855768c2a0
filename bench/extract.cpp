// Package archive extraction against the common extractors on the same
// archives, in one run:
//   (a) a compressible tar.gz of about 200 MB: source text, image-like and
//       geometry-like data, the mix a Houdini package carries; against
//       bsdtar (libarchive's own command) and against `pigz -dc | tar -x`
//       (inflating and writing on two processes);
//   (b) an incompressible tar.gz of 200 MB (7/8 random bytes), against bsdtar;
//   (c) a zip of 20,000 small files, against bsdtar.
// Interleaved pairs, alternating which side goes first, the archive in the
// page cache as a download leaves it; each prints its median ratio beside
// its goal and the load average (1, 5, 15 min): (a) at least 1.5x bsdtar
// and 1.2x pigz and tar, (b) at least 1x, (c) at least 1.5x. Without pigz
// its line says it was skipped. VO_BENCH_SMOKE=1 shrinks all three to a few
// files.

#include "bench_support.hpp"
#include "quarn/core/archive/archive_extract.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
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

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Python-like source: keywords, names and numbers in varied lines.
std::string source_text(std::size_t size, std::mt19937_64& rng) {
    static constexpr std::string_view kWords[] = {
        "def",  "return", "import", "hou",   "node",   "parm",  "self", "for",  "in",    "range", "if",
        "else", "geo",    "points", "prims", "attrib", "value", "None", "True", "class", "with",  "as"};
    std::string out;
    out.reserve(size + 128);
    while (out.size() < size) {
        const auto indent = rng() % 4;
        out.append(4 * indent, ' ');
        const auto words = 2 + rng() % 8;
        for (std::size_t w = 0; w < words; ++w) {
            out += kWords[rng() % std::size(kWords)];
            if (rng() % 3 == 0) out += fmt::format("_{}", rng() % 1000);
            out += rng() % 5 == 0 ? "(" : " ";
        }
        out += fmt::format("= {}\n", rng() % 100000);
    }
    out.resize(size);
    return out;
}

// An 8-bit RGB picture: smooth gradients with a little noise, as rendered
// textures and photographs have.
std::string image_like(std::size_t width, std::size_t height, std::mt19937_64& rng) {
    std::string out(width * height * 3, '\0');
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            for (std::size_t c = 0; c < 3; ++c) {
                const double v =
                    127 + 100 * std::sin(0.01 * static_cast<double>(x * (c + 1)) + 0.013 * static_cast<double>(y)) +
                    static_cast<double>(rng() % 9);
                out[(y * width + x) * 3 + c] = static_cast<char>(static_cast<int>(v) & 0xFF);
            }
    return out;
}

// Point positions and normals of a displaced grid as 32-bit floats, laid out
// as geometry files store them.
std::string geometry_like(std::size_t points, std::mt19937_64& rng) {
    std::vector<float> values;
    values.reserve(points * 6);
    const auto side = static_cast<std::size_t>(std::sqrt(static_cast<double>(points)));
    for (std::size_t i = 0; i < points; ++i) {
        const float x = static_cast<float>(i % side) * 0.01f;
        const float z = static_cast<float>(i / side) * 0.01f;
        const float y = 0.2f * std::sin(3 * x) * std::cos(2 * z) + static_cast<float>(rng() % 16) * 1e-4f;
        values.insert(values.end(), {x, y, z, 0.0f, 1.0f, 0.0f});
    }
    return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)};
}

struct Fixture {
    vo::bench::ScratchDir scratch{"extract"};
    fs::path root = scratch.path();
    fs::path compressible;
    fs::path incompressible;
    fs::path zip;

    Fixture() {
        const bool smoke = vo::bench::smoke();
        std::mt19937_64 rng(42);

        // (a) about 200 MB: 70 MB of source, 70 MB of pictures, 60 MB of geometry.
        const fs::path mixed = root / "mixed" / "pkg";
        for (std::size_t i = 0; i < (smoke ? 20 : 3500); ++i)
            write(mixed / "python" / fmt::format("m{}", i % 50) / fmt::format("f{}.py", i), source_text(20'000, rng));
        for (std::size_t i = 0; i < (smoke ? 1 : 70); ++i)
            write(mixed / "tex" / fmt::format("t{}.rgb", i), image_like(640, 546, rng));
        for (std::size_t i = 0; i < (smoke ? 1 : 15); ++i)
            write(mixed / "geo" / fmt::format("g{}.bgeo", i), geometry_like(166'000, rng));
        compressible = root / "mixed.tar.gz";
        run(fmt::format("bsdtar -czf '{}' -C '{}' pkg", compressible.string(), (root / "mixed").string()));

        // (b) large files, mostly incompressible like packed assets.
        const std::size_t big_files = smoke ? 4 : 200;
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
        incompressible = root / "big.tar.gz";
        run(fmt::format("bsdtar -czf '{}' -C '{}' pkg", incompressible.string(), (root / "big").string()));

        // (c) many small files in a few folders.
        const std::size_t small_files = smoke ? 200 : 20000;
        const fs::path small = root / "small" / "pkg";
        for (std::size_t i = 0; i < small_files; ++i) {
            const fs::path dir = small / fmt::format("d{}", i % 100);
            if (i < 100) fs::create_directories(dir);
            std::ofstream(dir / fmt::format("f{}.py", i), std::ios::binary)
                << fmt::format("# file {}\nVALUE = {}\n", i, rng() % 100000) << source_text(200 + i % 3000, rng);
        }
        zip = root / "small.zip";
        run(fmt::format("cd '{}' && bsdtar --format zip -cf '{}' pkg", (root / "small").string(), zip.string()));
        // The sources are not needed once packed.
        for (const char* dir : {"mixed", "big", "small"}) fs::remove_all(root / dir);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

fs::path out_dir() { return fixture().root / "out"; }

double ours(const fs::path& archive) {
    const auto start = std::chrono::steady_clock::now();
    if (auto r = quarn::core::archive::extract_archive_sync(archive, out_dir() / "pkg"); !r)
        throw std::runtime_error(r.error().message());
    return vo::bench::seconds_since(start);
}

enum class Reference { Bsdtar, PigzAndTar };

std::string_view reference_name(Reference r) { return r == Reference::Bsdtar ? "bsdtar" : "pigz -dc | tar -x"; }

double reference(Reference r, const fs::path& archive) {
    const auto start = std::chrono::steady_clock::now();
    const fs::path to = out_dir() / "pkg";
    fs::create_directories(to);
    if (r == Reference::Bsdtar) {
        run(fmt::format("bsdtar -xf '{}' -C '{}'", archive.string(), to.string()));
    } else {
        run(fmt::format("pigz -dc '{}' | tar -x -C '{}'", archive.string(), to.string()));
    }
    return vo::bench::seconds_since(start);
}

bool has_program(std::string_view name) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

void extract_pair(benchmark::State& state, const fs::path& archive, std::string_view what, Reference r, double goal) {
    const std::string title = fmt::format("extract {} ({} MB)", what, fs::file_size(archive) >> 20);
    if (r == Reference::PigzAndTar && !has_program("pigz")) {
        std::printf("goal: %s against pigz -dc | tar -x: skipped, pigz is not installed (scripts/setup installs it)\n",
                    title.c_str());
        state.SkipWithError("pigz is not installed");
        for (auto _ : state) {
        }
        return;
    }
    // Each run starts from an empty folder, the archive in the page cache.
    auto clear = [] {
        fs::remove_all(out_dir());
        fs::create_directories(out_dir());
    };
    vo::bench::Pairs pairs;
    for (auto _ : state)
        state.SetIterationTime(pairs.run([&] { return ours(archive); }, [&] { return reference(r, archive); }, clear));
    clear();
    const auto m = pairs.medians();
    state.SetBytesProcessed(static_cast<std::int64_t>(pairs.count() * fs::file_size(archive)));
    state.counters["ours_ms"] = 1000 * m.ours;
    state.counters["reference_ms"] = 1000 * m.theirs;
    vo::bench::print_goal(
        fmt::format("{}, {} pairs, load (1, 5, 15 min) {}", title, pairs.count(), vo::bench::load_average()),
        m.speedup(), reference_name(r), ">=", goal);
}

void BM_TarGzCompressibleVsBsdtar(benchmark::State& s) {
    extract_pair(s, fixture().compressible, "compressible tar.gz", Reference::Bsdtar, 1.5);
}
void BM_TarGzCompressibleVsPigz(benchmark::State& s) {
    extract_pair(s, fixture().compressible, "compressible tar.gz", Reference::PigzAndTar, 1.2);
}
void BM_TarGzIncompressible(benchmark::State& s) {
    extract_pair(s, fixture().incompressible, "incompressible tar.gz", Reference::Bsdtar, 1);
}
void BM_Zip20k(benchmark::State& s) {
    extract_pair(s, fixture().zip, vo::bench::smoke() ? "zip, 200 files" : "zip, 20000 files", Reference::Bsdtar, 1.5);
}

const int kPairs = vo::bench::smoke() ? 1 : 7;
BENCHMARK(BM_TarGzCompressibleVsBsdtar)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);
BENCHMARK(BM_TarGzCompressibleVsPigz)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);
BENCHMARK(BM_TarGzIncompressible)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);
BENCHMARK(BM_Zip20k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);

}  // namespace

BENCHMARK_MAIN();
