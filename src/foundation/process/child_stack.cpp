#include "foundation/process/child_stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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
    if (base_ != nullptr) ::munmap(base_, mapped_);
}

}  // namespace vo::foundation::process
