#pragma once
// What every benchmark shares: the smoke-run switch and a scratch folder.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace vo::bench {

// scripts/test sets VO_BENCH_SMOKE=1 to run every benchmark once at small sizes.
inline bool smoke() {
    const char* s = std::getenv("VO_BENCH_SMOKE");
    return s != nullptr && *s != '\0' && std::string_view(s) != "0";
}

// A fresh folder under $TMPDIR (or /tmp), removed with all it holds when dropped.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view name) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "vo-bench-").string();
        pattern.append(name).append("-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The middle value (the upper one of an even count); 0 for none. On a shared
// machine a median of paired runs is steadier than a mean.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

// One line per measured ratio with its goal beside it, so a run reads at a glance:
//   goal: install by copy, 20000 files: 3.41x cp -a (goal >= 3x): met
// `ratio` is whatever the goal is stated in (a speed-up, or a cost against the
// reference); `op` is one of ">=", ">", "<=", "<".
inline bool print_goal(std::string_view what, double ratio, std::string_view reference, std::string_view op,
                       double goal) {
    const bool met = op == ">=" ? ratio >= goal : op == ">" ? ratio > goal : op == "<=" ? ratio <= goal : ratio < goal;
    std::printf("goal: %.*s: %.2fx %.*s (goal %.*s %gx): %s\n", static_cast<int>(what.size()), what.data(), ratio,
                static_cast<int>(reference.size()), reference.data(), static_cast<int>(op.size()), op.data(), goal,
                met ? "met" : "MISSED");
    std::fflush(stdout);
    return met;
}

}  // namespace vo::bench
