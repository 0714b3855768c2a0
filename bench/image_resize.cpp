// Scaling a camera-sized JPEG down to the banner box for upload, against
// vipsthumbnail making the same thumbnail of the same file, in one run.
// Each iteration times both; the reported time is ours (reading the file,
// checking its header, decoding, resizing, encoding), and the counter
// "speed_vs_vipsthumbnail" is vipsthumbnail's time over ours (above 1 means
// faster; the goal: faster than vipsthumbnail, a median ratio of at least 1,
// printed beside it). vipsthumbnail's time includes starting the program, as
// a user of it pays that too. The first call of ours loads the image module;
// the warm-up pays it.
// VO_BENCH_SMOKE=1 shrinks the picture from 24 megapixels (6000 x 4000) to
// 1200 x 800.

#include "bench_support.hpp"
#include "commands/images/images.hpp"
#include "foundation/io/file_read.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

struct Fixture {
    vo::bench::ScratchDir scratch{"image-resize"};
    fs::path jpeg = scratch.path() / "photo.jpg";
    fs::path thumbnail = scratch.path() / "thumb.jpg";
    std::string box;

    Fixture() {
        if (VIPS_INIT("bench_image_resize") != 0) throw std::runtime_error("libvips did not start");
        const bool smoke = vo::bench::smoke();
        const std::string bytes = make_jpeg(smoke ? 1200 : 6000, smoke ? 800 : 4000);
        std::FILE* f = std::fopen(jpeg.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
            throw std::runtime_error("cannot write " + jpeg.string());
        const auto& facts = images::facts(images::ImageKind::Banner);
        box = fmt::format("{}x{}", facts.max_width, facts.max_height);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double time_ours(const fs::path& jpeg) {
    const auto start = Clock::now();
    auto bytes = vo::foundation::read_whole_file(jpeg);
    if (!bytes) throw std::runtime_error(bytes.error().message());
    auto resized =
        images::prepare_upload_bytes(std::move(*bytes), images::ImageFormat::Jpeg, images::ImageKind::Banner);
    const auto end = Clock::now();
    if (!resized) throw std::runtime_error(resized.error().message);
    benchmark::DoNotOptimize(resized->data());
    return std::chrono::duration<double>(end - start).count();
}

// The same box and the same JPEG quality as the upload's encoder.
double time_vipsthumbnail(const fs::path& jpeg, const fs::path& out, const std::string& box) {
    std::vector<std::string> args = {"vipsthumbnail", jpeg.string(), "--size", box, "-o", out.string() + "[Q=75]"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "vipsthumbnail", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("vipsthumbnail could not start (install libvips-tools)");
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("vipsthumbnail failed");
    return std::chrono::duration<double>(end - start).count();
}

void BM_BannerFrom24MegapixelJpeg(benchmark::State& state) {
    auto& f = fixture();
    // Warm the page cache and both programs' first-use costs.
    time_ours(f.jpeg);
    time_vipsthumbnail(f.jpeg, f.thumbnail, f.box);
    std::vector<double> ours;
    std::vector<double> theirs;
    for (auto _ : state) {
        ours.push_back(time_ours(f.jpeg));
        theirs.push_back(time_vipsthumbnail(f.jpeg, f.thumbnail, f.box));
        state.SetIterationTime(ours.back());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(f.jpeg)) * state.iterations());
    const double mine = vo::bench::median(ours);
    const double reference = vo::bench::median(theirs);
    state.counters["vipsthumbnail_ms"] = 1000 * reference;
    state.counters["speed_vs_vipsthumbnail"] = reference / mine;
    std::printf("image_resize: medians of %zu: ours %.1f ms, vipsthumbnail %.1f ms\n", ours.size(), 1000 * mine,
                1000 * reference);
    vo::bench::print_goal("banner from a 24-megapixel JPEG", reference / mine, "as fast as vipsthumbnail", ">=", 1);
}

BENCHMARK(BM_BannerFrom24MegapixelJpeg)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vo::bench::smoke() ? 1 : 10);

}  // namespace

BENCHMARK_MAIN();
