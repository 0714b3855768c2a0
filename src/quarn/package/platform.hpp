#pragma once
// Build targets by their fixed names ("linux-x86_64", ..., "universal").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarn::package {

class Platform {
public:
    enum Value : std::uint8_t {
        LinuxX86_64,
        LinuxAarch64,
        MacosX86_64,
        MacosAarch64,
        WindowsX86_64,
        WindowsAarch64,
        Universal,
    };

    constexpr Platform(Value value) : value_(value) {}  // NOLINT: implicit like an enum
    constexpr operator Value() const { return value_; }

    // The platform this program was built for (Universal for an unnamed target).
    [[nodiscard]] static Platform current();
    // Exact, case-sensitive, untrimmed match of a name; otherwise the
    // "unknown platform '{}'; expected one of: ..." message.
    [[nodiscard]] static std::expected<Platform, std::string> from_str(std::string_view text);

    [[nodiscard]] std::string_view name() const;
    [[nodiscard]] std::string to_string() const { return std::string(name()); }

private:
    Value value_;
};

}  // namespace quarn::package
