// The resident memory of a process tree (a program and every process below
// it), three ways:
//   - PSS: the kernel's proportional set, each shared page divided among all
//     the processes of the machine that map it;
//   - USS: the pages no other process of the machine maps;
//   - alone: each page the tree maps counted once, divided among the tree's
//     own processes only, as PSS would be with nothing else running. Other
//     programs that map the same libraries (another WebKit application, a
//     test run) move PSS and USS; they do not move this figure. It needs the
//     pages' frame numbers, which /proc gives to root only: -1 otherwise.
//
//   tree_memory PID
//
// Prints one line per process, "process ROLE PID PSS USS ALONE", and then
// "tree PSS USS ALONE", all in kB. ROLE is "ui" for PID itself, "web" and
// "network" for WebKit's helpers, the command name for anything else.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::uint64_t kPresent = 1ULL << 63;
constexpr std::uint64_t kFrameMask = (1ULL << 55) - 1;
constexpr long kPageKb = 4;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The command name and parent of a process, from /proc/PID/stat.
bool stat_of(int pid, std::string& comm, int& ppid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    return static_cast<bool>(rest >> state >> ppid);
}

std::vector<int> tree_of(int root) {
    std::multimap<int, int> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* e = ::readdir(proc)) {
            const int pid = std::atoi(e->d_name);
            std::string comm;
            int ppid = 0;
            if (pid > 0 && stat_of(pid, comm, ppid)) children.emplace(ppid, pid);
        }
        ::closedir(proc);
    }
    std::vector<int> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) tree.push_back(it->second);
    }
    return tree;
}

struct Process {
    int pid = 0;
    std::string role;
    long pss_kb = 0;
    long uss_kb = 0;
    std::vector<std::uint64_t> frames;
    bool frames_known = true;
};

// Sums the process's smaps and collects the frames of its resident pages.
void measure(Process& p) {
    const std::string base = "/proc/" + std::to_string(p.pid);
    std::istringstream smaps(read_text(base + "/smaps"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> resident;
    std::uint64_t start = 0, end = 0;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long a = 0, b = 0;
        long kb = 0;
        char key[64];
        if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2) {
            start = a;
            end = b;
        } else if (std::sscanf(line.c_str(), "%63[^:]: %ld kB", key, &kb) == 2) {
            if (std::strcmp(key, "Pss") == 0) p.pss_kb += kb;
            if (std::strcmp(key, "Private_Clean") == 0 || std::strcmp(key, "Private_Dirty") == 0) p.uss_kb += kb;
            if (std::strcmp(key, "Rss") == 0 && kb > 0) resident.emplace_back(start, end);
        }
    }
    const int fd = ::open((base + "/pagemap").c_str(), O_RDONLY);
    if (fd < 0) {
        p.frames_known = false;
        return;
    }
    std::vector<std::uint64_t> entries(1 << 16);
    bool any_frame = false;
    for (const auto& [from, to] : resident) {
        for (std::uint64_t page = from / 4096; page < to / 4096;) {
            const std::size_t n = std::min<std::uint64_t>(entries.size(), to / 4096 - page);
            const ssize_t got = ::pread(fd, entries.data(), n * 8, static_cast<off_t>(page * 8));
            if (got <= 0) break;
            for (std::size_t i = 0; i < static_cast<std::size_t>(got) / 8; ++i) {
                if ((entries[i] & kPresent) == 0) continue;
                const std::uint64_t frame = entries[i] & kFrameMask;
                any_frame = any_frame || frame != 0;
                p.frames.push_back(frame);
            }
            page += static_cast<std::uint64_t>(got) / 8;
        }
    }
    ::close(fd);
    // Without the right to see them every frame reads as 0.
    p.frames_known = any_frame || p.frames.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tree_memory PID\n");
        return 2;
    }
    const int root = std::atoi(argv[1]);
    std::vector<Process> processes;
    for (int pid : tree_of(root)) {
        Process p;
        p.pid = pid;
        int ppid = 0;
        std::string comm;
        if (!stat_of(pid, comm, ppid)) continue;
        p.role = pid == root ? "ui" : comm == "WebKitWebProces" ? "web" : comm == "WebKitNetworkPr" ? "network" : comm;
        measure(p);
        processes.push_back(std::move(p));
    }
    if (processes.empty()) {
        std::fprintf(stderr, "tree_memory: no process %d\n", root);
        return 1;
    }
    bool frames_known = true;
    // How many of the tree's processes map each frame (once per process).
    std::unordered_map<std::uint64_t, int> mappers;
    for (auto& p : processes) {
        frames_known = frames_known && p.frames_known;
        std::unordered_set<std::uint64_t> own(p.frames.begin(), p.frames.end());
        p.frames.assign(own.begin(), own.end());
        for (std::uint64_t f : p.frames) ++mappers[f];
    }
    long pss = 0, uss = 0;
    for (const auto& p : processes) {
        double alone = 0;
        for (std::uint64_t f : p.frames) alone += static_cast<double>(kPageKb) / mappers[f];
        std::printf("process %s %d %ld %ld %ld\n", p.role.c_str(), p.pid, p.pss_kb, p.uss_kb,
                    frames_known ? static_cast<long>(alone + 0.5) : -1L);
        pss += p.pss_kb;
        uss += p.uss_kb;
    }
    std::printf("tree %ld %ld %ld\n", pss, uss, frames_known ? static_cast<long>(mappers.size()) * kPageKb : -1L);
    return 0;
}
