#pragma once
// The stack a child started with clone() runs on until it runs its program:
// mapped memory with a guard page below it, so a child that overruns it
// faults instead of writing over whatever memory lies below (the child
// shares this process's memory until then).

#include <cstddef>
#include <expected>
#include <system_error>

namespace vo::foundation::process {

class ChildStack {
public:
    // `size` usable bytes (rounded up to whole pages) above one page that
    // any access faults on.
    static std::expected<ChildStack, std::error_code> allocate(std::size_t size);

    ChildStack(ChildStack&& other) noexcept;
    ChildStack& operator=(ChildStack&& other) noexcept;
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    ~ChildStack();

    // Where the stack starts: it grows down from here.
    [[nodiscard]] char* top() const noexcept { return base_ + mapped_; }
    // The lowest usable byte; the guard page lies just below it.
    [[nodiscard]] char* lowest() const noexcept { return base_ + guard_; }
    [[nodiscard]] std::size_t guard_size() const noexcept { return guard_; }

private:
    ChildStack(char* base, std::size_t mapped, std::size_t guard) : base_(base), mapped_(mapped), guard_(guard) {}
    char* base_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t guard_ = 0;
};

}  // namespace vo::foundation::process
