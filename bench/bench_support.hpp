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

#include <chrono>
#include <fstream>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// Paired runs of two sides over the same data, alternating which goes first
// so that neither always meets the other's writeback or warmed caches.
//
//   vo::bench::Pairs pairs;
//   for (auto _ : state) state.SetIterationTime(pairs.run(ours, theirs, before));
//   pairs.medians();
//
// `before` runs before every single run (to drop caches, or clear what the
// last run wrote); each side returns the seconds it took.
class Pairs {
public:
    struct Medians {
        double ours = 0;
        double theirs = 0;
        [[nodiscard]] double speedup() const { return ours > 0 ? theirs / ours : 0; }
    };

    // Runs one pair; returns our side's seconds.
    template <class Ours, class Theirs, class Before>
    double run(Ours&& ours, Theirs&& theirs, Before&& before) {
        if (ours_.size() % 2 == 0) {
            before();
            ours_.push_back(ours());
            before();
            theirs_.push_back(theirs());
        } else {
            before();
            theirs_.push_back(theirs());
            before();
            ours_.push_back(ours());
        }
        return ours_.back();
    }

    [[nodiscard]] Medians medians() const { return {median(ours_), median(theirs_)}; }
    [[nodiscard]] std::size_t count() const { return ours_.size(); }

private:
    std::vector<double> ours_;
    std::vector<double> theirs_;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `argv` (looked up in PATH) in `dir` with its output discarded; the
// seconds from start to exit. Throws when it fails.
inline double time_program(std::vector<std::string> args, const std::filesystem::path& dir) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
    return s;
}

// Drops the pages of every file below `tree` from the page cache, so the next
// reader meets the disk: each file's own pages with posix_fadvise(DONTNEED)
// after a sync (folders and inodes stay cached), or, with
// VO_BENCH_DROP_CACHES=1 where permitted, the whole machine's caches through
// /proc/sys/vm/drop_caches (which slows everything else on the machine):
// `what` is the value written there, "1" the page cache, "3" the page cache
// and the folders and inodes as well. Returns which of the two it used.
inline std::string_view drop_cached(const std::filesystem::path& tree, std::string_view what = "1") {
    ::sync();
    if (const char* all = std::getenv("VO_BENCH_DROP_CACHES"); all != nullptr && std::string_view(all) == "1") {
        std::ofstream drop("/proc/sys/vm/drop_caches");
        if (drop && (drop << what).flush()) return "drop_caches";
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
        if (!e.is_regular_file()) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    return "posix_fadvise";
}

// The machine's load average over 1, 5 and 15 minutes as /proc/loadavg gives
// it ("0.52 0.61 0.70"), or "unknown".
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

}  // namespace vo::bench
