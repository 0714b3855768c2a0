/*
 * Runs a background thread from construction that keeps walking the root and its real subfolders,
 * renaming matching folders aside and putting a symlink to the outside path in their place. The
 * stop flag and the swap counter are atomic because other threads use them while the loop runs.
 * The loop ends only through stop(), which the destructor also calls.
 */
#include "support/link_swapper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace vo::test {
namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a folder already swapped for a link is not real and is left
// alone.
bool is_real_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

LinkSwapper::LinkSwapper(fs::path root, fs::path outside, std::vector<std::string> names)
    : root_(std::move(root)), outside_(std::move(outside)), names_(std::move(names)) {
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            swap_in(root_);
            std::error_code ec;
            for (fs::directory_iterator it(root_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                if (is_real_dir(it->path())) swap_in(it->path());
        }
    });
}

void LinkSwapper::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void LinkSwapper::swap_in(const fs::path& dir) {
    for (const auto& pattern : names_) {
        std::vector<std::string> matches;
        if (pattern.ends_with('*')) {
            const std::string prefix = pattern.substr(0, pattern.size() - 1);
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const std::string name = it->path().filename().string();
                // A folder moved aside keeps its prefix, so without the ".moved-" test a "*"
                // pattern would match it again on every pass.
                if (name.starts_with(prefix) && name.find(".moved-") == std::string::npos) matches.push_back(name);
            }
        } else {
            matches.push_back(pattern);
        }
        for (const auto& name : matches) {
            const fs::path folder = dir / name;
            if (!is_real_dir(folder)) continue;
            // The counter keeps the names apart: the first swap of "d0" leaves "d0.moved-0", and a
            // later one gets a higher number.
            const fs::path aside = dir / (name + ".moved-" + std::to_string(swaps_.load()));
            if (std::rename(folder.c_str(), aside.c_str()) != 0) continue;
            if (::symlink(outside_.c_str(), folder.c_str()) == 0) ++swaps_;
        }
    }
}

}  // namespace vo::test
