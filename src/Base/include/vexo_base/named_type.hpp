// A strong typedef of one value: two NamedTypes over the same T but different phantoms do
// not convert into each other, so a header mask cannot be passed where a running ToA is
// expected.
#pragma once

#include <compare>
#include <utility>

namespace vexo {

template <typename T, typename Phantom>
class NamedType {
public:
    using ValueType = T;

    constexpr NamedType() noexcept(noexcept(T{})) : value_{} {}
    constexpr explicit NamedType(T value) noexcept(noexcept(T(std::move(value))))
        : value_(std::move(value)) {}

    constexpr T& Get() noexcept { return value_; }
    constexpr const T& Get() const noexcept { return value_; }

    friend constexpr bool operator==(const NamedType&, const NamedType&) = default;
    friend constexpr auto operator<=>(const NamedType&, const NamedType&) = default;

private:
    T value_;
};

}  // namespace vexo
