// Starting children under the address sanitizer. A child runs on a stack of
// its own until it runs its program, and that stack is unmapped afterwards;
// the child's first frame never returns, so the marks the sanitizer puts
// around its locals are not taken back by the frame itself. Memory mapped
// there later must read as any fresh memory does: a mark left behind would
// end this run with a report, as it ended a web process's thread in the
// application. Built with the address and undefined-behaviour sanitizers
// around the files that start children, and run by ctest.

#include "foundation/process/child_process.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

namespace process = vo::foundation::process;

// Mapped the way the C library maps a thread's stack or its allocator's
// arenas: by the system call itself, which no sanitizer sees.
void* map_plain(std::size_t size) {
    const long p = ::syscall(SYS_mmap, nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == -1 ? nullptr : reinterpret_cast<void*>(p);
}

}  // namespace

int main() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (int round = 0; round < 20; ++round) {
        auto child = process::spawn({.program = "true", .out = process::Stdio::null(), .err = process::Stdio::null()});
        if (!child) {
            std::fprintf(stderr, "child_stack: could not start true: %s\n", child.error().message().c_str());
            return 1;
        }
        if (auto status = child->wait(); !status || !status->success()) {
            std::fprintf(stderr, "child_stack: true did not end well\n");
            return 1;
        }
        // The hole the child's stack left is the highest one of its size, so
        // mappings of a few sizes around it land on it; the sanitizer checks
        // every byte memset writes.
        std::vector<std::pair<void*, std::size_t>> mapped;
        for (std::size_t pages = 1; pages <= 24; ++pages) {
            const std::size_t size = pages * page;
            void* at = map_plain(size);
            if (at == nullptr) continue;
            std::memset(at, 0x5A, size);
            mapped.emplace_back(at, size);
        }
        for (const auto& [at, size] : mapped) ::syscall(SYS_munmap, at, size);
    }
    std::puts("child_stack: memory mapped after children started reads clean");
    return 0;
}
