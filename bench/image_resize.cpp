// Scaling a camera-sized JPEG down to the banner box for upload, against
// vipsthumbnail making the same thumbnail (same box, same JPEG quality) of the
// same file, each side measured the same way in one run:
//
//   cold: the first banner of a fresh image helper (started as an upload
//         starts it, then the file read and the image sent), against one
//         vipsthumbnail run. Goal: at least as fast (>= 1x).
//   warm: a banner on the resident, warmed-up helper, against a banner in
//         vipsthumbnail's own warm loop: what it runs for each file once
//         started (vips_thumbnail, then the JPEG saved), here in-process with
//         libvips' operation cache off. Goal: >= 3x. The line also gives
//         one whole vipsthumbnail run against the warm helper, for scale.
//
// Rounds are pairs that alternate which side goes first; each goal line
// prints the median ratio beside its goal, with the load average before and
// after. A third line gives the helper's own start (from its start to the
// answer for a tiny image), the libraries it maps, and the first banner a
// second after the helper started, as when the cropper has started it. Ours
// includes reading the file; vipsthumbnail reads it too.
// VO_BENCH_SMOKE=1 shrinks the picture from 24 megapixels (6000 x 4000) to
// 1200 x 800 and runs one round of each.

#include "bench_support.hpp"
#include "commands/images/image_helper.hpp"
#include "commands/images/images.hpp"
#include "foundation/io/file_read.hpp"
#include "support/process_table.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace images = vo::commands::images;
using Clock = std::chrono::steady_clock;

// A photograph-like picture: smooth colour gradients with fine grain, which
// JPEG neither skips over (flat) nor gives up on (pure noise).
std::string make_jpeg(int width, int height) {
    VipsImage* xyz = nullptr;
    VipsImage* grain = nullptr;
    VipsImage* mixed = nullptr;
    VipsImage* rgb = nullptr;
    VipsImage* out = nullptr;
    void* buf = nullptr;
    std::size_t len = 0;
    const bool ok = vips_xyz(&xyz, width, height, nullptr) == 0 &&
                    vips_gaussnoise(&grain, width, height, "sigma", 12.0, "mean", 0.0, nullptr) == 0 &&
                    vips_linear1(xyz, &mixed, 255.0 / std::max(width, height), 40.0, nullptr) == 0 &&
                    vips_bandjoin2(mixed, grain, &rgb, nullptr) == 0 &&
                    vips_cast(rgb, &out, VIPS_FORMAT_UCHAR, "shift", FALSE, nullptr) == 0 &&
                    vips_jpegsave_buffer(out, &buf, &len, "Q", 90, nullptr) == 0;
    for (VipsImage* i : {xyz, grain, mixed, rgb, out})
        if (i) g_object_unref(i);
    if (!ok) throw std::runtime_error(std::string("cannot make the picture: ") + vips_error_buffer());
    std::string bytes(static_cast<const char*>(buf), len);
    g_free(buf);
    return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

struct Fixture {
    vo::bench::ScratchDir scratch{"image-resize"};
    fs::path jpeg = scratch.path() / "photo.jpg";
    fs::path tiny = scratch.path() / "tiny.png";
    fs::path thumbnail = scratch.path() / "thumb.jpg";
    std::string box;
    std::string size;  // of the picture, for the goal lines

    Fixture() {
        if (VIPS_INIT("bench_image_resize") != 0) throw std::runtime_error("libvips did not start");
        // Every thumbnail of the warm loop is made afresh, as of a new file.
        vips_cache_set_max(0);
        const bool smoke = vo::bench::smoke();
        const int width = smoke ? 1200 : 6000;
        const int height = smoke ? 800 : 4000;
        write_bytes(jpeg, make_jpeg(width, height));
        size = fmt::format("{} x {} JPEG", width, height);
        VipsImage* black = nullptr;
        void* buf = nullptr;
        std::size_t len = 0;
        if (vips_black(&black, 8, 8, "bands", 3, nullptr) != 0 || vips_pngsave_buffer(black, &buf, &len, nullptr) != 0)
            throw std::runtime_error("cannot make the tiny picture");
        write_bytes(tiny, std::string(static_cast<const char*>(buf), len));
        g_free(buf);
        g_object_unref(black);
        const auto& facts = images::facts(images::ImageKind::Banner);
        box = fmt::format("{}x{}", facts.max_width, facts.max_height);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// What an upload does once it has the file's name: start the helper if none
// runs, read the file, fit the image.
double time_ours(const fs::path& image, images::ImageFormat format) {
    const auto start = Clock::now();
    images::warm_image_helper();
    auto bytes = vo::foundation::read_regular_file(image, images::kMaxImageFileBytes);
    if (!bytes) throw std::runtime_error(bytes.error().message());
    auto resized = images::prepare_upload_bytes(std::move(*bytes), format, images::ImageKind::Banner);
    const double seconds = vo::bench::seconds_since(start);
    if (!resized) throw std::runtime_error(resized.error().message);
    benchmark::DoNotOptimize(resized->data());
    return seconds;
}

// One vipsthumbnail run, with the upload's box and JPEG quality.
double time_vipsthumbnail(const Fixture& f) {
    return vo::bench::time_program(
        {"vipsthumbnail", f.jpeg.string(), "--size", f.box, "-o", f.thumbnail.string() + "[Q=75]"}, f.scratch.path());
}

// What vipsthumbnail does for each file it is given, in this warm process.
double time_thumbnail_loop_step(const Fixture& f) {
    const auto& facts = images::facts(images::ImageKind::Banner);
    const auto start = Clock::now();
    VipsImage* thumb = nullptr;
    const bool ok = vips_thumbnail(f.jpeg.c_str(), &thumb, facts.max_width, "height", facts.max_height, nullptr) == 0 &&
                    vips_jpegsave(thumb, f.thumbnail.c_str(), "Q", 75, nullptr) == 0;
    const double seconds = vo::bench::seconds_since(start);
    if (thumb) g_object_unref(thumb);
    if (!ok) throw std::runtime_error(std::string("vips_thumbnail failed: ") + vips_error_buffer());
    return seconds;
}

std::size_t libraries_mapped(pid_t pid) {
    std::ifstream maps(fs::path("/proc") / std::to_string(pid) / "maps");
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);) {
        const auto path = line.find('/');
        if (path != std::string::npos && line.find(".so", path) != std::string::npos) files.insert(line.substr(path));
    }
    return files.size();
}

int rounds() { return vo::bench::smoke() ? 1 : 9; }

void BM_FirstBannerOfAFreshHelper(benchmark::State& state) {
    auto& f = fixture();
    const std::string before = vo::bench::load_average();
    // The page cache holds the file and both programs' libraries; each run
    // starts its process afresh.
    time_ours(f.jpeg, images::ImageFormat::Jpeg);
    time_vipsthumbnail(f);
    vo::bench::Pairs pairs;
    for (auto _ : state)
        state.SetIterationTime(pairs.run([&] { return time_ours(f.jpeg, images::ImageFormat::Jpeg); },
                                         [&] { return time_vipsthumbnail(f); }, [] { images::stop_image_helper(); }));
    const auto m = pairs.medians();
    state.counters["vipsthumbnail_ms"] = 1000 * m.theirs;
    state.counters["speed_vs_vipsthumbnail"] = m.speedup();
    std::printf(
        "image_resize cold: medians of %zu pairs: fresh helper + first banner %.1f ms, one vipsthumbnail "
        "run %.1f ms; load (1, 5, 15 min) %s -> %s\n",
        pairs.count(), 1000 * m.ours, 1000 * m.theirs, before.c_str(), vo::bench::load_average().c_str());
    vo::bench::print_goal(fmt::format("first banner of a fresh helper, {}", f.size), m.speedup(),
                          "one vipsthumbnail run", ">=", 1);
}

void BM_BannerOnAWarmHelper(benchmark::State& state) {
    auto& f = fixture();
    const std::string before = vo::bench::load_average();
    time_ours(f.jpeg, images::ImageFormat::Jpeg);
    time_thumbnail_loop_step(f);
    vo::bench::Pairs pairs;
    std::vector<double> whole_runs;
    for (auto _ : state) {
        state.SetIterationTime(pairs.run([&] { return time_ours(f.jpeg, images::ImageFormat::Jpeg); },
                                         [&] { return time_thumbnail_loop_step(f); }, [] {}));
        whole_runs.push_back(time_vipsthumbnail(f));
    }
    const auto m = pairs.medians();
    const double whole = vo::bench::median(whole_runs);
    state.counters["thumbnail_loop_ms"] = 1000 * m.theirs;
    state.counters["speed_vs_thumbnail_loop"] = m.speedup();
    std::printf(
        "image_resize warm: medians of %zu pairs: banner on the warm helper %.1f ms, in vipsthumbnail's "
        "loop %.1f ms (one whole vipsthumbnail run %.1f ms: %.2fx); load (1, 5, 15 min) %s -> %s\n",
        pairs.count(), 1000 * m.ours, 1000 * m.theirs, 1000 * whole, m.ours > 0 ? whole / m.ours : 0, before.c_str(),
        vo::bench::load_average().c_str());
    vo::bench::print_goal(fmt::format("banner on the warm helper, {}", f.size), m.speedup(),
                          "vipsthumbnail's warm loop", ">=", 3);
}

// Not a race with anything: what the helper itself costs before its first
// image, and the first banner once the helper has had a moment (the user
// framing the picture in the cropper) to warm up.
void BM_HelperStart(benchmark::State& state) {
    auto& f = fixture();
    const std::string before = vo::bench::load_average();
    const auto framing = std::chrono::milliseconds(vo::bench::smoke() ? 200 : 1000);
    std::vector<double> starts;
    std::vector<double> first_after_warm_up;
    std::size_t libraries = 0;
    for (auto _ : state) {
        images::stop_image_helper();
        starts.push_back(time_ours(f.tiny, images::ImageFormat::Png));
        state.SetIterationTime(starts.back());
        libraries = libraries_mapped(vo::test::live_child_named("vo-image-helper"));
        images::stop_image_helper();
        images::warm_image_helper();
        std::this_thread::sleep_for(framing);
        first_after_warm_up.push_back(time_ours(f.jpeg, images::ImageFormat::Jpeg));
    }
    std::printf(
        "image_resize helper: from its start to a tiny image's answer %.1f ms, %zu libraries mapped; first "
        "banner %lld ms after the helper started %.1f ms (medians of %zu); load (1, 5, 15 min) %s -> %s\n",
        1000 * vo::bench::median(starts), libraries, static_cast<long long>(framing.count()),
        1000 * vo::bench::median(first_after_warm_up), starts.size(), before.c_str(),
        vo::bench::load_average().c_str());
    std::fflush(stdout);
}

BENCHMARK(BM_HelperStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(vo::bench::smoke() ? 1 : 9);
BENCHMARK(BM_FirstBannerOfAFreshHelper)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(rounds());
BENCHMARK(BM_BannerOnAWarmHelper)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(rounds());

}  // namespace

BENCHMARK_MAIN();
