#include "foundation/process/child_stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define VO_CHILD_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VO_CHILD_STACK_ASAN 1
#endif
#endif
#ifdef VO_CHILD_STACK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vo::foundation::process {

std::expected<ChildStack, std::error_code> ChildStack::allocate(std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t usable = (size + page - 1) / page * page;
    const std::size_t mapped = usable + page;
    // Mapped without access, then opened above the lowest page: that page
    // stays the guard.
    void* base = ::mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return std::unexpected(std::error_code(errno, std::system_category()));
    auto* bytes = static_cast<char*>(base);
    if (::mprotect(bytes + page, usable, PROT_READ | PROT_WRITE) != 0) {
        const int e = errno;
        ::munmap(base, mapped);
        return std::unexpected(std::error_code(e, std::system_category()));
    }
    return ChildStack(bytes, mapped, page);
}

ChildStack::ChildStack(ChildStack&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      guard_(std::exchange(other.guard_, 0)) {}

ChildStack& ChildStack::operator=(ChildStack&& other) noexcept {
    if (this != &other) {
        ChildStack dropped(std::move(*this));
        base_ = std::exchange(other.base_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        guard_ = std::exchange(other.guard_, 0);
    }
    return *this;
}

ChildStack::~ChildStack() {
    if (base_ == nullptr) return;
#ifdef VO_CHILD_STACK_ASAN
    // The child's first frame never returns (it runs a program or exits), so
    // the address sanitizer's marks for its locals stay on these addresses;
    // memory mapped here later would read as a stack overflow.
    __asan_unpoison_memory_region(base_, mapped_);
#endif
    ::munmap(base_, mapped_);
}

}  // namespace vo::foundation::process
