#pragma once
// What every benchmark shares: the smoke-run switch and a scratch folder.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace vo::bench
